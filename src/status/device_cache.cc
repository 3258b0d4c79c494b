#include "status/device_cache.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/failure.h"
#include "status/device_json.h"
#include "status/ignore.h"
#include "status/topology.h"

namespace orvo::status {

namespace detail {

// One device as kept.
struct KeptDevice {
  device base;          // its row, with `Ignore`
  int64_t updated = 0;  // its `updated` and the checksum of its other columns, as last read
  int64_t sum = 0;
  std::vector<RowKey> recent;                // its recent row keys, newest first
  std::vector<std::vector<RowKey>> latest;   // per day: its latest two row keys
  std::vector<std::optional<device>> evals;  // per day: evaluated without the time part
};

// Every device of a database as last read, for one pair of days.
struct KeptState {
  std::vector<std::string> dates;
  std::shared_ptr<const FileSizes> sizes;  // the average sizes the evaluation used
  int64_t since = 0;                       // recent rows: `updated` from here on
  int64_t newest = 0;                      // the newest `updated` of the recent rows
  int64_t count = 0, total = 0;            // number and sum of `updated` of the recent rows
  std::set<std::string> ignored;           // SkavIDs on the ignore list
  std::unordered_map<int64_t, KeptDevice> devs;
  std::shared_ptr<const KeptNetworks> nets;
};

}  // namespace detail

namespace {

using detail::KeptDevice;
using detail::KeptState;
using detail::Latest;
using detail::Row;
using detail::RowKey;

// How long a use waits for the refresh under way when the pool's reads have no limit.
constexpr std::chrono::seconds kRefreshWait{60};

// `d` without the part of its evaluation that depends on the moment of asking.
device timeFree(device d) {
  d.Errors.erase("lost_contact");
  d.Alerts.clear();
  d.LastHB.clear();
  d.Level = 0;
  return d;
}

// What one refresh finds to do again.
struct Changes {
  std::unordered_set<int64_t> dirty;  // devices to evaluate again
  std::set<std::string> nets;         // networks to build again
};

// The SkavIDs on the ignore list at `now`: a listing that ended changes it without any write.
std::set<std::string> listedAt(storage::Operator& db, Clock::time_point now) {
  std::set<std::string> out;
  for (const auto& r :
       storage::Query(db, "SELECT skavid FROM " + std::string(kListedAt) + " i", msOf(now)).rows) {
    out.insert(*r[0]);
  }
  return out;
}

// The device rows as they stand: their ids in table order and those that changed since kept
// (all of them with `all`), with their `updated` and checksum.
struct DeviceScan {
  std::vector<int64_t> order, changed;
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> checks;  // id: updated, checksum
  bool members = true;  // with a network: its members are still those kept
};

DeviceScan scanDevices(storage::Operator& db, const KeptState& k, const std::string* network,
                       bool all) {
  DeviceScan out;
  std::string sql =
      "SELECT id,updated,CRC32(CONCAT_WS(',',network,skavid,usersn,gen,type,category,parent)) "
      "FROM orvo_devices";
  std::vector<storage::Value> args;
  if (network) sql += " WHERE network=?", args.push_back(*network);
  sql += " ORDER BY id";  // the order of the table itself, which the lists keep
  for (const auto& r : storage::Query(db, sql, args).rows) {
    const int64_t id = std::stoll(*r[0]), updated = std::stoll(*r[1]), sum = std::stoll(*r[2]);
    out.order.push_back(id);
    auto it = k.devs.find(id);
    // a device joined the network
    if (network && (it == k.devs.end() || it->second.base.Network != *network)) {
      out.members = false;
    }
    if (all || it == k.devs.end() || it->second.updated != updated || it->second.sum != sum) {
      out.changed.push_back(id);
      out.checks[id] = {updated, sum};
    }
  }
  if (network) {
    const size_t members = std::count_if(k.devs.begin(), k.devs.end(), [&](const auto& e) {
      return e.second.base.Network == *network;
    });
    if (members != out.order.size()) out.members = false;  // one left it
  }
  return out;
}

// Drops the devices gone (unless only a network is refreshed) and reads the changed rows again.
void keepDevices(storage::Operator& db, KeptState& k, const DeviceScan& scan, bool whole,
                 Clock::time_point now, Changes& c) {
  const std::unordered_set<int64_t> present(scan.order.begin(), scan.order.end());
  std::erase_if(k.devs, [&](const auto& e) {
    if (!whole || present.contains(e.first)) return false;
    c.nets.insert(e.second.base.Network);
    return true;
  });
  for (device& d : detail::deviceRowsOf(db, scan.changed, now)) {
    KeptDevice& kd = k.devs[d.ID];
    if (!kd.base.Network.empty()) c.nets.insert(kd.base.Network);
    c.nets.insert(d.Network);
    std::tie(kd.updated, kd.sum) = scan.checks.at(d.ID);
    kd.base = std::move(d);
    c.dirty.insert(kd.base.ID);
  }
}

// Brings the recent row keys up by those written since the newest one kept. False, changing
// nothing, when the rows that were there changed in another way (a push of an older row, a
// deletion): the count and sum over them no longer match.
bool followRecent(storage::Operator& db, KeptState& k, Changes& c) {
  const std::vector<RowKey> added = detail::recentKeys(db, k.newest + 1);
  const auto [count, total] = detail::recentSum(db, k.since, k.newest);
  // What the rows kept come to without those that the added ones replaced.
  int64_t keptCount = k.count, keptTotal = k.total;
  for (const RowKey& a : added) {
    auto it = k.devs.find(a.id);
    if (it == k.devs.end()) continue;
    for (const RowKey& r : it->second.recent) {
      if (r.date == a.date) --keptCount, keptTotal -= r.updated;
    }
  }
  if (count != keptCount || total != keptTotal) return false;
  for (const RowKey& a : added) {
    ++k.count, k.total += a.updated;
    k.newest = std::max(k.newest, a.updated);
    auto it = k.devs.find(a.id);
    if (it == k.devs.end()) continue;
    std::vector<RowKey>& recent = it->second.recent;
    for (auto r = recent.begin(); r != recent.end(); ++r) {
      if (r->date == a.date) {
        --k.count, k.total -= r->updated;
        recent.erase(r);
        break;
      }
    }
    recent.push_back(a);
    std::sort(recent.begin(), recent.end(), detail::newer);
    c.dirty.insert(a.id);
  }
  return true;
}

// Reads the recent row keys whole.
void reloadRecent(storage::Operator& db, KeptState& k, Changes& c) {
  std::unordered_map<int64_t, std::vector<RowKey>> recent;
  k.count = k.total = 0;
  k.newest = k.since - 1;
  for (RowKey& r : detail::recentKeys(db, k.since)) {
    ++k.count, k.total += r.updated;
    k.newest = std::max(k.newest, r.updated);
    recent[r.id].push_back(std::move(r));
  }
  for (auto& [id, kd] : k.devs) {
    std::vector<RowKey> now;
    if (auto it = recent.find(id); it != recent.end()) now = std::move(it->second);
    std::sort(now.begin(), now.end(), detail::newer);
    if (!detail::sameKeys(now, kd.recent)) {
      kd.recent = std::move(now);
      c.dirty.insert(id);
    }
  }
}

// The latest keys per day of the devices `order`: from the recent rows, or looked up.
Latest latestOf(storage::Operator& db, const KeptState& k, const std::vector<int64_t>& order) {
  const std::vector<std::string>& dates = k.dates;
  Latest latest(dates.size(), std::vector<std::vector<RowKey>>(order.size()));
  std::vector<size_t> alone;  // positions of devices to look up
  for (size_t i = 0; i < order.size(); ++i) {
    const std::vector<RowKey>& recent = k.devs.at(order[i]).recent;
    bool own = false;
    for (size_t day = 0; day < dates.size(); ++day) {
      latest[day][i] = detail::latestRecent(recent, dates[day]);
      own = own || latest[day][i].empty();
    }
    if (own) alone.push_back(i);
  }
  std::vector<int64_t> own;
  for (size_t i : alone) own.push_back(order[i]);
  Latest found = detail::latestOwn(db, own, dates);
  for (size_t day = 0; day < dates.size(); ++day) {
    for (size_t j = 0; j < alone.size(); ++j) latest[day][alone[j]] = std::move(found[day][j]);
  }
  return latest;
}

// Keeps the latest keys of the devices `order`, marking those whose keys changed; returns the
// keys of every device to evaluate again, in the order of `order` and the days.
std::vector<RowKey> keepLatest(KeptState& k, const std::vector<int64_t>& order, Latest latest,
                               Changes& c) {
  const size_t days = k.dates.size();
  std::vector<RowKey> keys;
  for (size_t i = 0; i < order.size(); ++i) {
    KeptDevice& kd = k.devs.at(order[i]);
    bool differs = kd.latest.size() != days;
    kd.latest.resize(days);
    for (size_t day = 0; day < days; ++day) {
      differs = differs || !detail::sameKeys(latest[day][i], kd.latest[day]);
      kd.latest[day] = std::move(latest[day][i]);
    }
    if (differs) c.dirty.insert(order[i]);
    if (c.dirty.contains(order[i])) {
      for (const auto& day : kd.latest) keys.insert(keys.end(), day.begin(), day.end());
    }
  }
  return keys;
}

// Evaluates again the devices marked, from the rows of `keys` (as keepLatest gives them). Their
// rows stay out of the row cache: the evaluation is what is kept.
void evaluateChanged(storage::Operator& db, detail::RowCache& cache, KeptState& k,
                     const std::vector<int64_t>& order, const std::vector<RowKey>& keys,
                     Clock::time_point now, Changes& c) {
  const std::vector<Row> rows = detail::rowsOf(db, &cache, keys, false);
  Assert(std::find(rows.begin(), rows.end(), nullptr) == rows.end(),
         "kept devices: a daily row changed within one snapshot");
  const std::vector<std::string>& dates = k.dates;
  size_t at = 0;
  for (int64_t id : order) {
    if (!c.dirty.contains(id)) continue;
    KeptDevice& kd = k.devs.at(id);
    kd.evals.assign(dates.size(), std::nullopt);
    for (size_t day = 0; day < dates.size(); ++day) {
      std::span<const Row> own(rows.begin() + static_cast<ptrdiff_t>(at), kd.latest[day].size());
      at += own.size();
      auto d = detail::evaluated(kd.base, own, dates[day], {}, now, k.sizes.get());
      if (d) kd.evals[day] = timeFree(std::move(*d));
    }
    c.nets.insert(kd.base.Network);
  }
}

// One network built from its kept devices, keeping the texts of `before` (null: none) of
// devices not evaluated again.
std::shared_ptr<KeptNetwork> buildNetwork(const std::vector<const KeptDevice*>& list, size_t days,
                                          const KeptNetwork* before, const Changes& c) {
  auto n = std::make_shared<KeptNetwork>();
  if (before) {
    std::unordered_set<int64_t> ids;
    for (const KeptDevice* kd : list) ids.insert(kd->base.ID);
    n->texts = before->texts->Keeping(
        [&](int64_t id) { return ids.contains(id) && !c.dirty.contains(id); });
  }
  n->days.resize(days);
  for (const KeptDevice* kd : list) {
    for (size_t day = 0; day < days; ++day) {
      if (kd->evals[day]) n->days[day].push_back(*kd->evals[day]);
    }
    if (kd->base.Parent >= 0) n->placed = true;
    if (kd->base.Parent == 0) {
      const int64_t ms = kd->base.Updated.time_since_epoch().count();
      n->topUpdated = std::max(n->topUpdated.value_or(ms), ms);
    }
  }
  std::tie(n->tree, n->waifs) = Topology(n->days[0]);
  return n;
}

// Builds again the networks marked (all of them the first time).
void buildNetworks(KeptState& k, const std::vector<int64_t>& order, const Changes& c) {
  if (k.nets && c.nets.empty()) return;
  auto next = k.nets ? std::make_shared<KeptNetworks>(*k.nets) : std::make_shared<KeptNetworks>();
  std::map<std::string, std::vector<const KeptDevice*>> members;
  for (int64_t id : order) {
    const KeptDevice& kd = k.devs.at(id);
    if (!k.nets || c.nets.contains(kd.base.Network)) members[kd.base.Network].push_back(&kd);
  }
  for (const std::string& net : c.nets) {
    if (!members.contains(net)) next->erase(net);
  }
  for (const auto& [net, list] : members) {
    auto it = next->find(net);
    (*next)[net] =
        buildNetwork(list, k.dates.size(), it == next->end() ? nullptr : &*it->second, c);
  }
  k.nets = std::move(next);
}

}  // namespace

DeviceCache::DeviceCache(storage::DB pool, std::shared_ptr<const FileSizeTable> sizes)
    : pool_(std::move(pool)), sizes_(std::move(sizes)) {
  Assert(pool_ != nullptr, "device cache: no database");
}

std::shared_ptr<const FileSizes> DeviceCache::sizes() const {
  return sizes_ ? sizes_->Load() : nullptr;
}

DeviceCache::~DeviceCache() = default;

// The kept devices brought up to the state of `db` (one snapshot): device rows whose `updated`
// or other columns changed are read again, all of them when the ignore list changed; the recent
// row keys are brought up by those written since the newest one kept, unless the rows that
// were there changed in another way: then they are read whole; devices without two recent rows
// are looked up on their own every time. Only devices whose row or latest keys changed are
// evaluated again, and only their networks rebuilt.
//
// With `network`, only that network is brought up to date: only its device rows are read and
// only its devices looked up and evaluated (the recent row keys are kept up for all devices, so
// that the next refresh of all finds what changed elsewhere by their latest keys). When the
// ignore list or the network's members changed, all are refreshed.
std::shared_ptr<const KeptNetworks> DeviceCache::refresh(storage::Operator& db,
                                                         const std::vector<std::string>& dates,
                                                         Clock::time_point now,
                                                         const std::string* network) {
  const std::shared_ptr<const FileSizes> sizes = this->sizes();
  const int64_t since = detail::recentSince(dates);
  bool reload = false;
  if (!kept_ || kept_->dates != dates || kept_->sizes != sizes || kept_->since != since) {
    network = nullptr;
    kept_ = std::make_unique<KeptState>(KeptState{.dates = dates, .sizes = sizes, .since = since});
    kept_->newest = since - 1;
    reload = true;
  }
  KeptState& k = *kept_;
  std::set<std::string> ignored = listedAt(db, now);
  const bool allRows = ignored != k.ignored;
  if (network && allRows) return refresh(db, dates, now, nullptr);
  const DeviceScan scan = scanDevices(db, k, network, allRows);
  if (!scan.members) return refresh(db, dates, now, nullptr);
  k.ignored = std::move(ignored);
  Changes c;
  keepDevices(db, k, scan, network == nullptr, now, c);
  if (reload || !followRecent(db, k, c)) reloadRecent(db, k, c);
  const std::vector<RowKey> keys = keepLatest(k, scan.order, latestOf(db, k, scan.order), c);
  evaluateChanged(db, rows_, k, scan.order, keys, now, c);
  buildNetworks(k, scan.order, c);
  return k.nets;
}

std::shared_ptr<const KeptNetworks> DeviceCache::kept(const std::vector<std::string>& days,
                                                      Clock::time_point now,
                                                      const std::string* network) {
  const auto asked = std::chrono::steady_clock::now();
  const std::vector<std::string> dates = detail::daysOf(days);
  // A refresh under way reads the database; waiting for it longer than one read may take
  // would only hold the caller's thread for a database that does not answer.
  const std::chrono::seconds read = pool_->readTimeout();
  const std::chrono::seconds limit = read.count() > 0 ? read : kRefreshWait;
  std::unique_lock lock(mu_, limit);
  if (!lock.owns_lock()) {
    Raise(ErrorKind::kUnavailable, "kept devices: the refresh under way took longer than %ds",
          limit.count());
  }
  // A refresh whose snapshot was taken after this call began has seen everything this one would,
  // when it brought up all networks or this one.
  if (kept_ && kept_->dates == dates && refreshed_ > asked && kept_->sizes == sizes() &&
      (!refreshedNetwork_ || (network && *refreshedNetwork_ == *network))) {
    return kept_->nets;
  }
  refreshed_ = std::chrono::steady_clock::now();
  refreshedNetwork_.reset();
  storage::Tx snapshot = storage::Begin(*pool_);
  try {
    auto nets = refresh(snapshot, dates, now, network);
    if (network) refreshedNetwork_ = *network;
    return nets;
  } catch (...) {
    kept_.reset();  // a refresh cut short leaves nothing to build on
    throw;
  }
}

std::shared_ptr<const KeptNetworks> DeviceCache::Networks(const std::vector<std::string>& days,
                                                          Clock::time_point now) {
  return kept(days, now, nullptr);
}

std::shared_ptr<const KeptNetwork> DeviceCache::Network(const std::vector<std::string>& days,
                                                        const std::string& network,
                                                        Clock::time_point now) {
  const auto nets = kept(days, now, &network);
  auto it = nets->find(network);
  return it == nets->end() ? nullptr : it->second;
}

void DeviceCache::Visit(const std::vector<std::string>& days, const deviceFilter& filter,
                        const NetworkDevices& visit, Clock::time_point now) {
  const std::shared_ptr<const FileSizes> averages = sizes();
  storage::Tx snapshot = storage::Begin(*pool_);
  visitDevicesOn(snapshot, days, filter, visit, now, averages.get(), &rows_);
}

std::map<std::string, devices> DeviceCache::Devices(std::string_view day,
                                                    const deviceFilter& filter) {
  std::map<std::string, devices> out;
  Visit({std::string(day)}, filter, [&](const std::string& net, std::vector<devices>& lists) {
    out[net] = std::move(lists[0]);
  });
  return out;
}

int netOOC(const KeptNetwork& net, Clock::time_point now) {
  return networkOutOfContact(net.placed, net.topUpdated, now);
}

void DeviceTexts::Write(model::JsonText& w, const device& d) {
  auto child = [this](model::JsonText& w, const device& c) { Write(w, c); };
  if (!d.Children.empty()) return writeDevice(w, d, child);
  const int depth = w.Depth();
  const At at{d.ID, depth};
  auto same = [&](const Text& t) {
    return t.level == d.Level && t.inUse == d.InUse && t.count == d.Count && t.lastHB == d.LastHB;
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = texts_.find(at); it != texts_.end() && same(it->second)) {
      w.Raw(*it->second.text);
      return;
    }
  }
  auto text = std::make_shared<std::string>();
  model::JsonText apart(*text, depth);
  writeDevice(apart, d, child);
  w.Raw(*text);
  std::lock_guard lock(mu_);
  texts_[at] = {d.LastHB, d.Level, d.InUse, d.Count, std::move(text)};
}

std::shared_ptr<DeviceTexts> DeviceTexts::Keeping(const std::function<bool(int64_t id)>& keep) {
  auto out = std::make_shared<DeviceTexts>();
  std::lock_guard lock(mu_);
  for (const auto& [at, text] : texts_) {
    if (keep(at.id)) out->texts_.emplace(at, text);
  }
  return out;
}

}  // namespace orvo::status
