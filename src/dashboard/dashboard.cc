/*
 * Registers the dashboard's endpoints with a router and holds small helpers for them. Registration
 * only hands the database source on and does not call it. A handler gets its database through
 * need(), which turns a missing one into a failure of that request instead of a null pointer.
 */
#include "dashboard/dashboard.h"

#include <ctime>

#include "core/failure.h"
#include "core/localtime.h"
#include "dashboard/internal.h"

namespace orvo::dashboard {

void RegisterDashboard(endpoint::Router& router, storage::OperatorSource db, DeviceLoader load,
                       Moment now) {
  // Filled in before the calls below, so that what they register gets a clock it can call.
  if (!now) now = [] { return status::Clock::now(); };
  detail::registerOverview(router, db, std::move(load), now);
  detail::registerDevices(router, db, now);
  detail::registerTrends(router, db);
  detail::registerEffort(router, db);
}

namespace detail {

std::shared_ptr<storage::Operator> need(const storage::OperatorSource& source) {
  std::shared_ptr<storage::Operator> db = source();
  Assert(db != nullptr, "no server database configured");
  return db;
}

std::string today() { return DayText(NowMs()); }
std::string yesterday() { return DayText(NowMs() - 86400000); }

std::string csvNetwork(storage::Operator& db, const std::string& segment) {
  // Without the suffix the name stays empty and no query runs: "N1.csv" looks up N1, while plain
  // "N1" ends as not found.
  std::string name = segment.ends_with(".csv") ? segment.substr(0, segment.size() - 4) : "";
  std::string title;
  if (name.empty() ||
      !storage::Scan(storage::Query(db, "SELECT title FROM orvo_networks WHERE name=?", name),
                     title))
    Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
  return name;
}

status::devices networkDevices(storage::Operator& db, const std::string& network,
                               const std::string& day) {
  auto nets = status::getDevices(db, day, {.Network = network});
  auto it = nets.find(network);
  return it == nets.end() ? status::devices{} : std::move(it->second);
}

}  // namespace detail
}  // namespace orvo::dashboard
