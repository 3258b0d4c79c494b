#pragma once
// Deployment exports for analysis: each camera's deployments in a network and date range, with
// the days it did not work, as the deployments table of a Camera Trap Data Package (Camtrap DP
// 1.0: deployments.csv and its datapackage.json) and as the camera operation table of camtrapR
// (Station, Camera, Setup_date, Retrieval_date, ProblemN_from, ProblemN_to).
//
// A deployment is one camera's stay in the field between two confirmed visits (orvo_visits; a
// visit to a station covers its cameras): a deploy or service visit starts one, a service or
// retrieve visit ends the one before, and nothing runs from a retrieve to the next deploy.
// Before the first visit of the range (unless it is a deploy) and after the last (unless it is
// a retrieve) the deployment runs from the first or to the last day with a daily row in the
// range, as the install and the retrieval show in the telemetry; after the last visit with no
// row since, to the end of the range. A camera without visits is deployed from its first to its
// last day with a row.
//
// A day of a deployment does not work when it has no daily row (no heartbeat), its row reports a
// damaged SD card, or its card is full (status/effort.h judges each day). The days' rows are read
// a few devices at a time while the download is sent, so memory does not grow with the range.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "forecast/fit.h"
#include "status/effort.h"
#include "storage/db.h"

namespace orvo::deployments {

// A confirmed visit that covers a camera.
struct Visit {
  int64_t at = 0;       // milliseconds
  std::string purpose;  // "deploy", "service" or "retrieve"
  std::string crew;
};

// A run of consecutive days on which a camera did not work, and why ("no heartbeat",
// "SD card error", "SD card full"; in that order, each once).
struct Problem {
  std::string from, to;  // YYYYMMDD, inclusive
  std::vector<std::string> why;
};

// One deployment of a camera.
struct Deployment {
  int64_t start = 0, end = 0;  // milliseconds
  size_t first = 0, last = 0;  // the indexes of its first and last day among the range's days
  std::string setup_by;        // the crew of the visit that started it
  std::vector<Problem> problems;
};

// Why `day` did not work; empty for a working day.
std::vector<std::string> NotWorking(const status::EffortDay& day);

// The deployments of a camera over the consecutive `days` of a range (its effort on each), cut
// by `visits` (confirmed, within the range, oldest first) as the header above says. `until`
// (milliseconds) ends a deployment that runs to the end of the range without rows, when it is
// earlier than the range's last moment (now, for a range that reaches today).
std::vector<Deployment> Cut(const std::vector<status::EffortDay>& days,
                            const std::vector<Visit>& visits, int64_t until);

// The runs of days in `days` from index `first` to `last` on which the camera did not work.
std::vector<Problem> Problems(const std::vector<status::EffortDay>& days, size_t first,
                              size_t last);

// The columns of the Camtrap DP 1.0 deployments table, in order, with what a value must be.
struct Field {
  const char* name;
  enum Type : uint8_t { kString, kNumber, kInteger, kBoolean, kDatetime } type;
  bool required;
  std::optional<double> minimum, maximum;
  std::vector<std::string> values;  // the allowed values, when restricted
};
const std::vector<Field>& CamtrapFields();

// What is wrong with a deployments table (CSV text, header first) by the fields above: missing
// or misplaced columns, rows of another width, empty required values, values of the wrong type
// or out of range, repeated deploymentIDs. One line per fault ("row 3: latitude: required");
// empty when the table conforms.
std::vector<std::string> CheckCamtrapTable(const std::string& csv);

// Registers with `router`, every method behind `guard` and reading the server database `db`:
//   GET /api/network/deployments/{name}.csv?from=&to=  Camtrap DP deployments.csv
//   GET /api/network/datapackage/{name}.json?from=&to= its datapackage.json
//   GET /api/network/camop/{name}.csv?from=&to=        camtrapR camera operation table
// `from` and `to` are YYYYMMDD, at most 400 days; `clock` holds the clock-drift rule
// (timestampIssues) and needs `clock_on` for it.
void RegisterDeployments(endpoint::Router& router, const endpoint::GuardAction& guard,
                         std::shared_ptr<storage::Operator> db, forecast::Settings clock);

}  // namespace orvo::deployments
