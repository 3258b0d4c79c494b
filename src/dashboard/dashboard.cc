#include "dashboard/dashboard.h"

#include <ctime>

#include "core/failure.h"
#include "core/localtime.h"
#include "dashboard/internal.h"

namespace orvo::dashboard {

void RegisterDashboard(endpoint::Router& router, storage::OperatorSource db, DeviceLoader load,
                       Moment now) {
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

status::devices networkDevices(storage::Operator& db, const std::string& network,
                               const std::string& day) {
  auto nets = status::getDevices(db, day, {.Network = network});
  auto it = nets.find(network);
  return it == nets.end() ? status::devices{} : std::move(it->second);
}

}  // namespace detail
}  // namespace orvo::dashboard
