#pragma once
// Helpers shared by the dashboard endpoints.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "dashboard/dashboard.h"
#include "endpoint/api.h"
#include "status/device.h"
#include "status/summary.h"

namespace orvo::dashboard::detail {

// Today and the day 24 hours back, YYYYMMDD in local time.
std::string today();
std::string yesterday();

// getDevices, through `cache` when there is one.
std::map<std::string, status::devices> loadDevices(storage::Operator& db,
                                                   status::DeviceCache* cache, std::string_view day,
                                                   const status::deviceFilter& filter);

// The devices of `network` evaluated for `day` (getDevices with a network filter).
status::devices networkDevices(storage::Operator& db, status::DeviceCache* cache,
                               const std::string& network, const std::string& day);

// The CSV exports running at once, shared by the export endpoints.
class Exports {
 public:
  explicit Exports(ExportLimit limit) : limit_(std::move(limit)) {}

 private:
  friend class ExportSlot;
  const ExportLimit limit_;
  std::atomic<int> running_{0};
};

// One export's place among the running ones, held for the life of the object. Raises a 503
// reply when the limit's places are all taken: check the request's input before, and read
// nothing before taking one.
class ExportSlot {
 public:
  explicit ExportSlot(Exports& exports);
  ~ExportSlot() { exports_.running_.fetch_sub(1); }
  ExportSlot(const ExportSlot&) = delete;
  ExportSlot& operator=(const ExportSlot&) = delete;

 private:
  Exports& exports_;
};

using Cache = std::shared_ptr<status::DeviceCache>;

void registerOverview(endpoint::Router& router, const endpoint::GuardAction& guard,
                      const std::shared_ptr<storage::Operator>& db, Cache cache, DeviceLoader load,
                      Moment now, std::shared_ptr<Exports> exports);
void registerDevices(endpoint::Router& router, const endpoint::GuardAction& guard,
                     const std::shared_ptr<storage::Operator>& db, Cache cache, const Moment& now);
// `keep` empty: the network charts are read at every request; else kept, their age measured
// against it.
void registerTrends(endpoint::Router& router, const endpoint::GuardAction& guard,
                    const std::shared_ptr<storage::Operator>& db, Moment keep);
void registerEffort(endpoint::Router& router, const endpoint::GuardAction& guard,
                    const std::shared_ptr<storage::Operator>& db, std::shared_ptr<Exports> exports);

// The network named by the path segment "<name>.csv" of a CSV download; raises 404 for another
// segment or a network that does not exist.
std::string csvNetwork(storage::Operator& db, const std::string& segment);

// One line of an information list, and the separator line.
inline status::InfoItem infoLine(std::string label, endpoint::Json data, int level = 1) {
  status::InfoItem it;
  it.label = std::move(label);
  it.data = std::move(data);
  it.level = level;
  return it;
}

inline status::InfoItem infoSeparator() {
  status::InfoItem it;
  it.label = "-";
  return it;
}

}  // namespace orvo::dashboard::detail
