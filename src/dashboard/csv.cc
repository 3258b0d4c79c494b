/*
 * Builds CSV rows cell by cell and streams them as an attachment. The constructor sets the headers
 * and status 200 before the first row. Cells collect in one row buffer, which EndRow passes to the
 * response and then clears for the next row. Texts go through the formula guard and quoting, while
 * numbers skip both.
 */
#include "dashboard/csv.h"

#include <cctype>
#include <cstdio>

#include "core/format.h"

namespace orvo::dashboard {
namespace {

// Bytes collected before they are sent.
constexpr size_t kFlushAt = 64 << 10;

// Reads the first character unchecked, so the text must not be empty. A dot needs a digit before
// it and one after: "-5" and "+3.5" pass, "-", "-.5" and "5." do not.
bool plainNumber(std::string_view t) {
  size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
  size_t digits = 0, dots = 0;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && dots == 0 && digits > 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && t.back() != '.';
}

std::string asciiName(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  return out;
}

}  // namespace

std::string PercentEncoded(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Holds "%", two hex digits and the terminator; a blank becomes "%20".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string CsvText(std::string_view text) {
  std::string guarded;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos &&
      !plainNumber(text))
    guarded = "'";
  guarded += text;
  // Quoting comes after the guard, so the apostrophe lands inside the quotes: =1+2,"x" becomes
  // "'=1+2,""x""".
  if (guarded.find_first_of(",\"\r\n") == std::string::npos) return guarded;
  std::string out = "\"";
  for (char c : guarded) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

CsvWriter::CsvWriter(http::ResponseWriter& w, std::string_view filename) : w_(w) {
  w_.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w_.Header().Set("Content-Disposition", Sprintf("attachment; filename=\"%s\"; filename*=UTF-8''%s",
                                                 asciiName(filename), PercentEncoded(filename)));
  w_.Header().Set("X-Content-Type-Options", "nosniff");
  w_.WriteHeader(200);
}

void CsvWriter::cell(std::string_view text) {
  // A flag rather than a test for an empty row: after an empty first cell the row is still empty,
  // yet the next cell needs its comma, as in ",a".
  if (!first_) row_ += ',';
  first_ = false;
  row_ += text;
}

CsvWriter& CsvWriter::Text(std::string_view text) {
  cell(CsvText(text));
  return *this;
}

CsvWriter& CsvWriter::Number(int64_t n) {
  cell(std::to_string(n));
  return *this;
}

CsvWriter& CsvWriter::Number(double x, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, x);
  cell(text);
  return *this;
}

CsvWriter& CsvWriter::Empty() {
  cell("");
  return *this;
}

CsvWriter& CsvWriter::Words(const std::set<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return Text(text);
}

bool CsvWriter::EndRow() {
  row_ += "\r\n";
  first_ = true;
  w_.Write(row_);
  row_.clear();
  // Below 65536 collected bytes the answer is true without a flush, so a client that has gone is
  // noticed at a later row.
  if (w_.body().size() < kFlushAt) return true;
  return w_.Flush();
}

}  // namespace orvo::dashboard
