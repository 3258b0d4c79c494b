#include "status/load.h"

#include <algorithm>

#include "core/failure.h"
#include "core/localtime.h"

namespace orvo::status {

namespace {

using detail::Latest;
using detail::Row;
using detail::RowKey;

// The devices of one network from the latest rows read: `rows[first[k][i]...]` are those of
// device `members[...]` up to day k.
std::vector<devices> networkLists(const devices& devs, const std::vector<size_t>& members,
                                  const std::vector<std::string>& dates, const Latest& latest,
                                  const std::vector<std::vector<size_t>>& first,
                                  const std::vector<Row>& rows, const deviceFilter& filter,
                                  Clock::time_point now, const FileSizes* sizes) {
  std::vector<devices> lists(dates.size());
  for (size_t k = 0; k < dates.size(); ++k) {
    for (size_t i : members) {
      const auto begin = rows.begin() + static_cast<ptrdiff_t>(first[k][i]);
      std::span<const Row> own(begin, latest[k][i].size());
      if (auto d = detail::evaluated(devs[i], own, dates[k], filter, now, sizes)) {
        lists[k].push_back(std::move(*d));
      }
    }
  }
  return lists;
}

// Hands the devices `devs` evaluated from their latest rows to `visit`, a network at a time.
void visitNetworks(const devices& devs, const std::vector<std::string>& dates, const Latest& latest,
                   const std::vector<Row>& rows, const deviceFilter& filter, Clock::time_point now,
                   const FileSizes* sizes, const NetworkDevices& visit) {
  std::map<std::string, std::vector<size_t>> byNetwork;  // device positions, in row order
  for (size_t i = 0; i < devs.size(); ++i) byNetwork[devs[i].Network].push_back(i);
  // rows[first[k][i]...] are the latest rows of device i up to day k
  std::vector<std::vector<size_t>> first(dates.size(), std::vector<size_t>(devs.size()));
  for (size_t k = 0, at = 0; k < dates.size(); ++k) {
    for (size_t i = 0; i < devs.size(); at += latest[k][i].size(), ++i) first[k][i] = at;
  }
  for (const auto& [net, members] : byNetwork) {
    std::vector<devices> lists =
        networkLists(devs, members, dates, latest, first, rows, filter, now, sizes);
    if (std::any_of(lists.begin(), lists.end(), [](const devices& l) { return !l.empty(); })) {
      visit(net, lists);
    }
  }
}

}  // namespace

void visitDevicesOn(storage::Operator& db, const std::vector<std::string>& days,
                    const deviceFilter& filter, const NetworkDevices& visit, Clock::time_point now,
                    const FileSizes* sizes, detail::RowCache* cache) {
  const std::vector<std::string> dates = detail::daysOf(days);
  const devices devs = detail::deviceRows(db, filter, now);
  std::vector<int64_t> ids;
  for (const device& d : devs) ids.push_back(d.ID);
  // Rows read for older days (the history of past days) are not kept: a day is asked for once
  // there.
  const std::string yesterday = DayText(NowMs() - 86400000);
  const bool keep =
      std::all_of(dates.begin(), dates.end(), [&](const std::string& d) { return d >= yesterday; });
  // Outside a snapshot a row may change between reading its key and its properties; then
  // the keys are read again (the changed row is decoded by then).
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const Latest latest = detail::latestKeys(db, ids, dates);
    std::vector<RowKey> keys;
    for (const auto& day : latest) {
      for (const auto& list : day) keys.insert(keys.end(), list.begin(), list.end());
    }
    const std::vector<Row> rows = detail::rowsOf(db, cache, keys, keep);
    if (std::find(rows.begin(), rows.end(), nullptr) == rows.end()) {
      return visitNetworks(devs, dates, latest, rows, filter, now, sizes, visit);
    }
    Assert(attempt < kAttempts, "getDevices: daily rows kept changing while read");
  }
}

std::vector<std::map<std::string, devices>> getDevicesOn(storage::Operator& db,
                                                         const std::vector<std::string>& days,
                                                         const deviceFilter& filter,
                                                         Clock::time_point now,
                                                         const FileSizes* sizes) {
  std::vector<std::map<std::string, devices>> out(days.size());
  visitDevicesOn(
      db, days, filter,
      [&](const std::string& net, std::vector<devices>& lists) {
        for (size_t k = 0; k < lists.size(); ++k) {
          if (!lists[k].empty()) out[k][net] = std::move(lists[k]);
        }
      },
      now, sizes);
  return out;
}

std::map<std::string, devices> getDevices(storage::Operator& db, std::string_view day,
                                          const deviceFilter& filter, const FileSizes* sizes) {
  return std::move(getDevicesOn(db, {std::string(day)}, filter, Clock::now(), sizes).front());
}

}  // namespace orvo::status
