// The Camtrap DP 1.0 deployments table: its fields, and a check of a table against them.

#include <algorithm>
#include <regex>
#include <set>

#include "core/format.h"
#include "deployments/deployments.h"

namespace orvo::deployments {
namespace {

// The table as rows of fields (RFC 4180: quoted fields may hold commas, quotes doubled and line
// breaks); a last line end is optional.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    any = true;
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += c;
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Why `value` is not of `f`'s type and range; empty when it is.
std::string fault(const Field& f, const std::string& value) {
  static const std::regex kNumber(R"([+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?)");
  static const std::regex kInteger(R"([+-]?\d+)");
  // %Y-%m-%dT%H:%M:%S%z: a zone designator "Z" or an offset, with or without its colon.
  static const std::regex kDatetime(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(Z|[+-]\d{2}:?\d{2}))");
  static const std::set<std::string> kBooleans = {"true",  "True",  "TRUE",  "1",
                                                  "false", "False", "FALSE", "0"};
  switch (f.type) {
    case Field::kString:
      break;
    case Field::kNumber:
      if (!std::regex_match(value, kNumber)) return "not a number";
      break;
    case Field::kInteger:
      if (!std::regex_match(value, kInteger)) return "not an integer";
      break;
    case Field::kBoolean:
      if (!kBooleans.contains(value)) return "not a boolean";
      break;
    case Field::kDatetime:
      if (!std::regex_match(value, kDatetime)) return "not a datetime with a zone";
      break;
  }
  if (f.type == Field::kNumber || f.type == Field::kInteger) {
    const double v = std::stod(value);
    if (f.minimum && v < *f.minimum) return Sprintf("below %v", *f.minimum);
    if (f.maximum && v > *f.maximum) return Sprintf("above %v", *f.maximum);
  }
  if (!f.values.empty() && std::find(f.values.begin(), f.values.end(), value) == f.values.end())
    return "not an allowed value";
  return "";
}

}  // namespace

const std::vector<Field>& CamtrapFields() {
  using F = Field;
  static const std::vector<Field> kFields = {
      {"deploymentID", F::kString, true, {}, {}, {}},
      {"locationID", F::kString, false, {}, {}, {}},
      {"locationName", F::kString, false, {}, {}, {}},
      {"latitude", F::kNumber, true, -90, 90, {}},
      {"longitude", F::kNumber, true, -180, 180, {}},
      {"coordinateUncertainty", F::kInteger, false, 1, {}, {}},
      {"deploymentStart", F::kDatetime, true, {}, {}, {}},
      {"deploymentEnd", F::kDatetime, true, {}, {}, {}},
      {"setupBy", F::kString, false, {}, {}, {}},
      {"cameraID", F::kString, false, {}, {}, {}},
      {"cameraModel", F::kString, false, {}, {}, {}},
      {"cameraDelay", F::kInteger, false, 0, {}, {}},
      {"cameraHeight", F::kNumber, false, 0, {}, {}},
      {"cameraDepth", F::kNumber, false, 0, {}, {}},
      {"cameraTilt", F::kInteger, false, -90, 90, {}},
      {"cameraHeading", F::kInteger, false, 0, 360, {}},
      {"detectionDistance", F::kNumber, false, 0, {}, {}},
      {"timestampIssues", F::kBoolean, false, {}, {}, {}},
      {"baitUse", F::kBoolean, false, {}, {}, {}},
      {"featureType",
       F::kString,
       false,
       {},
       {},
       {"roadPaved", "roadDirt", "trailHiking", "trailGame", "roadUnderpass", "roadOverpass",
        "roadBridge", "culvert", "burrow", "nestSite", "carcass", "waterSource", "fruitingTree"}},
      {"habitat", F::kString, false, {}, {}, {}},
      {"deploymentGroups", F::kString, false, {}, {}, {}},
      {"deploymentTags", F::kString, false, {}, {}, {}},
      {"deploymentComments", F::kString, false, {}, {}, {}},
  };
  return kFields;
}

std::vector<std::string> CheckCamtrapTable(const std::string& csv) {
  const std::vector<Field>& fields = CamtrapFields();
  const auto rows = parseCsv(csv);
  std::vector<std::string> out;
  if (rows.empty()) return {"no header"};
  const std::vector<std::string>& header = rows[0];
  for (size_t k = 0; k < std::max(header.size(), fields.size()); ++k) {
    const std::string want = k < fields.size() ? fields[k].name : "";
    const std::string got = k < header.size() ? header[k] : "";
    if (want != got)
      out.push_back(Sprintf("header column %d: \"%s\", not \"%s\"", k + 1, got, want));
  }
  std::set<std::string> ids;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    if (row.size() != fields.size()) {
      out.push_back(Sprintf("row %d: %d fields, not %d", r, row.size(), fields.size()));
      continue;
    }
    for (size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      const std::string& v = row[k];
      if (v.empty() || v == "NaN" || v == "nan") {  // the table's missing values
        if (f.required) out.push_back(Sprintf("row %d: %s: required", r, f.name));
        continue;
      }
      if (const std::string why = fault(f, v); !why.empty())
        out.push_back(Sprintf("row %d: %s: \"%s\" %s", r, f.name, v, why));
    }
    if (!row[0].empty() && !ids.insert(row[0]).second)
      out.push_back(Sprintf("row %d: deploymentID: \"%s\" repeated", r, row[0]));
  }
  return out;
}

}  // namespace orvo::deployments
