/*
 * Wires the dashboard's endpoints to the state they share and holds helpers for them. Registration
 * fills in a default clock and export limit, then hands the same database to each group of
 * endpoints. One export counter goes to both the overview and the effort group, so their exports
 * draw on a single limit.
 */
#include "dashboard/dashboard.h"

#include <ctime>

#include "core/failure.h"
#include "core/localtime.h"
#include "dashboard/internal.h"

namespace orvo::dashboard {

void RegisterDashboard(endpoint::Router& router, const endpoint::GuardAction& guard,
                       std::shared_ptr<storage::Operator> db,
                       std::shared_ptr<status::DeviceCache> cache, DeviceLoader load, Moment now,
                       ExportLimit exports) {
  Assert(db != nullptr, "the dashboard needs the server database");
  if (!now) now = [] { return status::Clock::now(); };
  if (!exports) exports = [] { return kExports; };
  auto running = std::make_shared<detail::Exports>(std::move(exports));
  // Must be decided before `load` is moved away below. An empty Moment means that charts are not
  // kept; `now` is already filled in here, so a copy of it is callable.
  Moment keepCharts = cache && !load ? now : Moment();
  detail::registerOverview(router, guard, db, cache, std::move(load), now, running);
  detail::registerDevices(router, guard, db, cache, now);
  detail::registerTrends(router, guard, db, std::move(keepCharts));
  detail::registerEffort(router, guard, db, running);
}

namespace detail {

ExportSlot::ExportSlot(Exports& exports) : exports_(exports) {
  const int limit = exports_.limit_();
  // Claims a place first and judges by the count before it, so two requests cannot both take the
  // last one: with limit 4 and 3 running, one sees 3 and goes on, the other sees 4.
  if (exports_.running_.fetch_add(1) >= limit) {
    // A constructor that throws runs no destructor, so the claim is given back here.
    exports_.running_.fetch_sub(1);
    throw endpoint::Reply::Msg(503, "同时进行的导出已达上限（%d个），请稍后再试", limit);
  }
}

std::string today() { return DayText(NowMs()); }
std::string yesterday() { return DayText(NowMs() - 86400000); }

std::string csvNetwork(storage::Operator& db, const std::string& segment) {
  // "N1.csv" gives "N1"; a segment without the suffix, or nothing but the suffix, gives "" and is
  // refused without a query.
  std::string name = segment.ends_with(".csv") ? segment.substr(0, segment.size() - 4) : "";
  std::string title;
  if (name.empty() ||
      !storage::Scan(storage::Query(db, "SELECT title FROM orvo_networks WHERE name=?", name),
                     title))
    Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
  return name;
}

std::map<std::string, status::devices> loadDevices(storage::Operator& db,
                                                   status::DeviceCache* cache, std::string_view day,
                                                   const status::deviceFilter& filter) {
  return cache ? cache->Devices(day, filter) : status::getDevices(db, day, filter);
}

status::devices networkDevices(storage::Operator& db, status::DeviceCache* cache,
                               const std::string& network, const std::string& day) {
  auto nets = loadDevices(db, cache, day, {.Network = network});
  auto it = nets.find(network);
  // A network without devices in the result gives an empty list, not an error.
  return it == nets.end() ? status::devices{} : std::move(it->second);
}

}  // namespace detail
}  // namespace orvo::dashboard
