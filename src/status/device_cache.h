#pragma once
// Kept devices: every device of a database evaluated for a pair of days (the dashboard's today
// and yesterday), held by the process between requests and brought up to the database's state
// at every use. Each use reads, in one snapshot, what tells whether anything changed (the
// device rows' `updated` and a checksum of their other columns, the ignore list, the daily rows
// written since the newest one kept, and a count and sum over the recent daily rows kept), and
// the latest rows of devices without two recent ones; only devices whose row or latest daily
// rows changed are evaluated again and only their networks rebuilt. So rows written by the
// collector, replaced by a push or deleted by retention show in the next use, on every process
// that reads the database, and no device ever shows parts of two states.
//
// Thread-safe: uses take turns (a use that finds a refresh begun after it was called
// takes that one's result); the networks handed out are never changed afterwards. A use waits for
// the refresh under way no longer than one read of the pool may take (its `readTimeout`; 60 s
// when it has none), then raises an unavailable failure: a database that does not answer holds
// the refresh, never every caller behind it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "status/device.h"
#include "status/file_sizes.h"
#include "status/load.h"
#include "status/rows.h"
#include "storage/db.h"

namespace orvo::status {

// The JSON text of the devices of one kept network (adl_serializer<device>::write), kept
// between requests: a device without children is written once for each state of what the moment
// of asking and the tree change in it (elapsed-time text, contact level, whether it is in use,
// its number of children) and of its depth, and copied afterwards. Good only for devices that
// otherwise stand as they were evaluated when their text was written: each KeptNetwork holds its
// own, carried over from the network it replaces without the devices evaluated again.
//
// Thread-safe.
class DeviceTexts {
 public:
  // Writes `d` with everything below it.
  void Write(model::JsonText& w, const device& d);

  // A copy holding the texts of the devices whose row ID `keep` accepts.
  std::shared_ptr<DeviceTexts> Keeping(const std::function<bool(int64_t id)>& keep);

 private:
  struct Text {
    std::string lastHB;
    uint8_t level = 0;
    bool inUse = false;
    int count = 0;
    std::shared_ptr<const std::string> text;
  };
  struct At {  // a device ID and a depth
    int64_t id;
    int depth;
    bool operator==(const At&) const = default;
  };
  struct AtHash {
    size_t operator()(const At& a) const { return std::hash<int64_t>()(a.id * 64 + a.depth); }
  };
  std::mutex mu_;
  std::unordered_map<At, Text, AtHash> texts_;  // guarded by mu_
};

// One network's devices as kept. Each is evaluated (and has its alerts) without the part that
// depends on the moment of asking: `LastHB` is empty, `Level` 0, "lost_contact" absent and
// `Alerts` empty until applyTime adds them.
struct KeptNetwork {
  std::vector<devices> days;  // per asked day, the devices with a daily row up to it, row order
  devices tree, waifs;        // Topology of days[0]
  bool placed = false;        // a device row with `parent` 0 or more (netOOC)
  std::optional<int64_t> topUpdated;  // the newest `updated` of rows with `parent` 0, ms
  std::shared_ptr<DeviceTexts> texts = std::make_shared<DeviceTexts>();  // of `tree` and `waifs`
};

using KeptNetworks = std::map<std::string, std::shared_ptr<const KeptNetwork>>;

// The kept devices of one database (one pool): its devices evaluated for a pair of days, and
// its decoded daily rows (shared with the set-wise loading of devices on the same database).
// Built once by the process for the server database and handed to whatever serves it; upload
// estimates take the averages of its FileSizeTable as they stand at each use.
namespace detail {
struct KeptState;
}  // namespace detail

class DeviceCache {
 public:
  // `sizes` null: no averages (0 bytes).
  DeviceCache(storage::DB pool, std::shared_ptr<const FileSizeTable> sizes);
  ~DeviceCache();
  DeviceCache(const DeviceCache&) = delete;
  DeviceCache& operator=(const DeviceCache&) = delete;

  // The devices of the database evaluated for `days` (YYYYMMDD; empty: today), as the database
  // stands now, by network; a network is listed when it has a device row. The ignore list is
  // taken as it stands at `now` (listings that ended by then count for nothing). Raises on a
  // malformed day, a database failure and stored properties that are not a JSON object.
  std::shared_ptr<const KeptNetworks> Networks(const std::vector<std::string>& days,
                                               Clock::time_point now = Clock::now());

  // The kept network `network` (null: it has no device row), brought up to the database's
  // state like Networks but reading only what concerns that network's devices (unless its
  // members or the ignore list changed). The other networks are left for the next call to
  // bring up.
  std::shared_ptr<const KeptNetwork> Network(const std::vector<std::string>& days,
                                             const std::string& network,
                                             Clock::time_point now = Clock::now());

  // visitDevicesOn on the database in one snapshot, so that a device never shows parts of two
  // states, with the decoded rows kept here.
  void Visit(const std::vector<std::string>& days, const deviceFilter& filter,
             const NetworkDevices& visit, Clock::time_point now = Clock::now());
  // getDevices the same way.
  std::map<std::string, devices> Devices(std::string_view day = {},
                                         const deviceFilter& filter = {});

 private:
  std::shared_ptr<const KeptNetworks> kept(const std::vector<std::string>& days,
                                           Clock::time_point now, const std::string* network);
  std::shared_ptr<const KeptNetworks> refresh(storage::Operator& db,
                                              const std::vector<std::string>& dates,
                                              Clock::time_point now, const std::string* network);

  std::shared_ptr<const FileSizes> sizes() const;

  const storage::DB pool_;
  const std::shared_ptr<const FileSizeTable> sizes_;
  detail::RowCache rows_;
  std::timed_mutex mu_;  // one refresh of `kept_` at a time
  // guarded by mu_: the kept devices, when the snapshot of their last refresh was taken and which
  // network it brought up to date (none: all of them)
  std::unique_ptr<detail::KeptState> kept_;
  std::chrono::steady_clock::time_point refreshed_;
  std::optional<std::string> refreshedNetwork_;
};

// netOOC of a kept network.
int netOOC(const KeptNetwork& net, Clock::time_point now);

}  // namespace orvo::status
