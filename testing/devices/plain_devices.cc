/*
 * Evaluates devices day by day with one heartbeat query per device, then regroups the outcome by
 * network. getDevicesEach gives one map per day, in the order of daysOf. visitDevicesEach turns
 * these around and calls the visitor once per network, in name order, after everything has been
 * loaded.
 */
#include "testing/devices/plain_devices.h"

#include <set>

#include "storage/store.h"

namespace orvo::testing {

using status::detail::StoredRow;

std::vector<std::map<std::string, status::devices>> getDevicesEach(
    storage::Operator& db, const std::vector<std::string>& days, const status::deviceFilter& filter,
    status::Clock::time_point now, const status::FileSizes* sizes) {
  std::vector<std::map<std::string, status::devices>> out;
  for (const std::string& date : status::detail::daysOf(days)) {
    std::map<std::string, status::devices>& nets = out.emplace_back();
    for (const status::device& base : status::detail::deviceRows(db, filter, now)) {
      const int64_t id = base.ID;
      std::vector<StoredRow> latest;
      for (const storage::Record& hb : storage::FetchRows(storage::Query(
               db,
               "SELECT date,updated,props FROM orvo_heartbeats WHERE device_id=? AND date <=? "
               "ORDER BY updated DESC LIMIT 2",
               id, date))) {
        latest.push_back(
            status::detail::readRow(id, hb.Str("date"), hb.Int("updated"), hb.at("props")));
      }
      // The pointers are taken only once `latest` has stopped growing, since growth could move its
      // rows.
      std::vector<const StoredRow*> rows;
      for (const StoredRow& r : latest) rows.push_back(&r);
      if (auto d = status::detail::evaluated(base, rows, date, filter, now, sizes)) {
        nets[d->Network].push_back(std::move(*d));
      }
    }
  }
  return out;
}

void visitDevicesEach(storage::Operator& db, const std::vector<std::string>& days,
                      const status::deviceFilter& filter, const status::NetworkDevices& visit,
                      status::Clock::time_point now, const status::FileSizes* sizes) {
  auto each = getDevicesEach(db, days, filter, now, sizes);
  std::set<std::string> networks;
  for (const auto& nets : each) {
    for (const auto& [net, list] : nets) networks.insert(net);
  }
  for (const std::string& net : networks) {
    std::vector<status::devices> lists;
    // Indexing adds an empty list where a day lacks the network, so position i stays day i: a
    // network seen only on the second of two days gets an empty list, then its own.
    for (auto& nets : each) lists.push_back(std::move(nets[net]));
    visit(net, lists);
  }
}

}  // namespace orvo::testing
