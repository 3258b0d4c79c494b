// getDevicesOn: the devices with their latest daily rows for several days, read set-wise.
//
// The two latest rows of a device up to a day are the two with the newest `updated`. The rows
// written since local midnight a few days before the earliest wanted day are read with one
// statement that the `updated` index answers on its own (device, date, updated: no
// properties). When a device has two such rows dated up to a day, they are its latest two for
// that day, as every older row has an older `updated`; a device with fewer (lost, new, or an
// old day asked for) is looked up among all its rows, a batch of devices per statement that
// numbers each device's rows by a window function. The properties of a row are read and
// decoded only when the process has not seen that row with that `updated` within the last hour,
// so a request mostly runs on decoded rows kept from earlier ones. A row is known by its
// `updated`: the collector and the replication endpoints stamp a newer one whenever they change
// a row, and the collector itself tells the heartbeats it folded in by it.

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "status/device.h"
#include "status/file_sizes.h"
#include "status/ignore.h"
#include "status/kept.h"
#include "status/topology.h"

namespace orvo::status {

namespace {

using detail::StoredRow;
using Row = std::shared_ptr<const StoredRow>;

// A daily row as the key columns name it.
struct RowKey {
  int64_t id = 0;
  std::string date;
  int64_t updated = 0;
};

// Newest `updated` first; of equal ones the later day first.
bool newer(const RowKey& a, const RowKey& b) {
  return a.updated != b.updated ? a.updated > b.updated : a.date > b.date;
}

struct DayKeyHash {
  size_t operator()(const std::pair<int64_t, std::string>& k) const {
    return std::hash<int64_t>()(k.first) * 31 + std::hash<std::string>()(k.second);
  }
};

// Decoded rows of one database by device and date, shared by every request of the process. A
// row not asked for within an hour is dropped.
class RowCache {
 public:
  // The decoded row of `k`, null when it is not kept or was kept with another `updated`.
  Row find(const RowKey& k) const {
    std::shared_lock lock(mu_);
    auto it = rows_.find({k.id, k.date});
    if (it == rows_.end() || it->second->row->updated != k.updated) return nullptr;
    it->second->used.store(NowMs(), std::memory_order_relaxed);
    return it->second->row;
  }

  void keep(int64_t id, Row row) {
    const int64_t now = NowMs();
    auto entry = std::make_unique<Entry>(std::move(row), now);
    std::unique_lock lock(mu_);
    if (now - pruned_ > kIdleMs) {
      pruned_ = now;
      std::erase_if(rows_, [&](const auto& e) { return e.second->used < now - kIdleMs; });
    }
    rows_[{id, entry->row->date}] = std::move(entry);
  }

 private:
  static constexpr int64_t kIdleMs = 3600000;
  struct Entry {
    Entry(Row r, int64_t t) : row(std::move(r)), used(t) {}
    Row row;
    std::atomic<int64_t> used;  // when last asked for, milliseconds
  };
  mutable std::shared_mutex mu_;
  // guarded by mu_ (an entry's `used` is atomic and set under the shared lock)
  std::unordered_map<std::pair<int64_t, std::string>, std::unique_ptr<Entry>, DayKeyHash> rows_;
  int64_t pruned_ = 0;  // guarded by mu_: the last sweep for idle rows, milliseconds
};

// "?,?,...": `n` marks.
std::string marks(size_t n) {
  std::string s = "?";
  for (size_t i = 1; i < n; ++i) s += ",?";
  return s;
}

// `ids` in batches of `kMax`, the last one padded to a power-of-two length by repeating its
// last id, so that statements built per batch take few texts (each connection prepares every
// text once).
template <class Fn>
void inBatches(const std::vector<int64_t>& ids, Fn fn) {
  constexpr size_t kMax = 512;
  for (size_t at = 0; at < ids.size(); at += kMax) {
    std::vector<int64_t> batch(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kMax));
    batch.resize(std::bit_ceil(batch.size()), batch.back());
    fn(batch);
  }
}

// Runs `head` followed by "(?,...)" for `ids`, a batch at a time, with `first` bound before the
// ids; hands every row to `fn`.
template <class Fn>
void rowsIn(storage::Operator& db, const std::string& head, const storage::Value& first,
            const std::vector<int64_t>& ids, Fn fn) {
  inBatches(ids, [&](const std::vector<int64_t>& batch) {
    std::vector<storage::Value> args{first};
    args.insert(args.end(), batch.begin(), batch.end());
    for (const auto& r : storage::Query(db, head + "(" + marks(batch.size()) + ")", args).rows) {
      fn(r);
    }
  });
}

// The recent rows: those written since local midnight this many days before the earliest wanted
// day. A device reports a daily row on most days, so its two latest mostly lie among them.
constexpr int kWindowDays = 3;

// Selections of fewer devices than this are looked up device by device (a batch per statement)
// rather than through the recent rows of all devices.
constexpr size_t kWindowFrom = 64;

// The latest two row keys of each device of `ids` up to each date of `dates`:
// out[date index][device index], newest first.
using Latest = std::vector<std::vector<std::vector<RowKey>>>;

// The latest two row keys up to each date of `dates` of each device of `ids`, looked up among
// all its rows: out[date index][device index], newest first.
Latest latestOwn(storage::Operator& db, const std::vector<int64_t>& ids,
                 const std::vector<std::string>& dates) {
  std::vector<std::vector<RowKey>> all(ids.size());
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
  const std::string last = *std::max_element(dates.begin(), dates.end());
  rowsIn(db, "SELECT device_id,date,updated FROM orvo_heartbeats WHERE date<=? AND device_id IN ",
         last, ids, [&](const std::vector<std::optional<std::string>>& r) {
           const int64_t id = std::stoll(*r[0]);
           all[at.at(id)].push_back({id, *r[1], std::stoll(*r[2])});
         });
  Latest out(dates.size(), std::vector<std::vector<RowKey>>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    std::sort(all[i].begin(), all[i].end(), newer);
    for (size_t k = 0; k < dates.size(); ++k) {
      for (const RowKey& r : all[i]) {
        if (r.date <= dates[k] && out[k][i].size() < 2) out[k][i].push_back(r);
      }
    }
  }
  return out;
}

// The start of the recent rows for `dates`, milliseconds.
int64_t recentSince(const std::vector<std::string>& dates) {
  const std::string first = *std::min_element(dates.begin(), dates.end());
  return LocalMidnight(DayStart(first) - kWindowDays * 86400 + 43200) * 1000;
}

// The daily rows read through their `updated` index, which holds every column the statements on
// it ask for. Left to itself, the server was seen to answer the count over the recent rows with a
// scan of the whole table in some sessions (four times the time).
constexpr std::string_view kByUpdated = "orvo_heartbeats FORCE INDEX (updated)";

// The keys of the rows written since `since`.
std::vector<RowKey> recentKeys(storage::Operator& db, int64_t since) {
  std::vector<RowKey> out;
  const storage::Rows rows = storage::Query(
      db, Sprintf("SELECT device_id,date,updated FROM %s WHERE updated>=?", kByUpdated), since);
  out.reserve(rows.rows.size());
  for (const auto& r : rows.rows) out.push_back({std::stoll(*r[0]), *r[1], std::stoll(*r[2])});
  return out;
}

// The latest two of a device's recent keys (newest first) dated up to `date`; empty when there
// are fewer: then older rows may be among its latest.
std::vector<RowKey> latestRecent(const std::vector<RowKey>& recent, const std::string& date) {
  std::vector<RowKey> top;
  for (const RowKey& r : recent) {
    if (r.date <= date && top.size() < 2) top.push_back(r);
  }
  if (top.size() < 2) top.clear();
  return top;
}

Latest latestKeys(storage::Operator& db, const std::vector<int64_t>& ids,
                  const std::vector<std::string>& dates) {
  Latest out(dates.size(), std::vector<std::vector<RowKey>>(ids.size()));
  std::vector<std::vector<size_t>> alone(dates.size());  // devices to look up, per date
  if (ids.size() < kWindowFrom) {
    for (auto& list : alone) {
      for (size_t i = 0; i < ids.size(); ++i) list.push_back(i);
    }
  } else {
    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
    std::vector<std::vector<RowKey>> recent(ids.size());
    for (RowKey& r : recentKeys(db, recentSince(dates))) {
      if (auto it = at.find(r.id); it != at.end()) recent[it->second].push_back(std::move(r));
    }
    for (auto& list : recent) std::sort(list.begin(), list.end(), newer);
    for (size_t k = 0; k < dates.size(); ++k) {
      for (size_t i = 0; i < ids.size(); ++i) {
        out[k][i] = latestRecent(recent[i], dates[k]);
        if (out[k][i].empty()) alone[k].push_back(i);
      }
    }
  }
  std::set<size_t> wanted;  // devices to look up for any date
  for (const auto& list : alone) wanted.insert(list.begin(), list.end());
  std::vector<int64_t> own;
  for (size_t i : wanted) own.push_back(ids[i]);
  Latest found = latestOwn(db, own, dates);
  for (size_t k = 0; k < dates.size(); ++k) {
    for (size_t i : alone[k]) {
      out[k][i] = std::move(found[k][std::distance(wanted.begin(), wanted.find(i))]);
    }
  }
  return out;
}

using RowMap = std::unordered_map<std::pair<int64_t, std::string>, Row, DayKeyHash>;

// Reads and decodes the rows of `keys`, a statement per date and batch of devices; keeps them in
// `cache` when given. Returns the rows read by device and date.
RowMap readRows(storage::Operator& db, RowCache* cache, const std::vector<RowKey>& keys) {
  std::map<std::string, std::vector<int64_t>> byDate;
  for (const RowKey& k : keys) byDate[k.date].push_back(k.id);
  RowMap out;
  for (auto& entry : byDate) {
    const std::string& date = entry.first;  // not a structured binding: the lambda names it
    std::vector<int64_t>& ids = entry.second;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    rowsIn(db, "SELECT device_id,updated,props FROM orvo_heartbeats WHERE date=? AND device_id IN ",
           date, ids, [&](const std::vector<std::optional<std::string>>& r) {
             const int64_t id = std::stoll(*r[0]);
             auto row = std::make_shared<const StoredRow>(
                 detail::readRow(id, date, std::stoll(*r[1]), r[2]));
             if (cache) cache->keep(id, row);
             out[{id, date}] = std::move(row);
           });
  }
  return out;
}

// The decoded rows of `keys`, from `cache` (when given) or read (and kept there with `keep`);
// null for a row whose `updated` is no longer the one of its key.
std::vector<Row> rowsOf(storage::Operator& db, RowCache* cache, const std::vector<RowKey>& keys,
                        bool keep) {
  std::vector<Row> out(keys.size());
  std::vector<RowKey> missing;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (cache) out[i] = cache->find(keys[i]);
    if (!out[i]) missing.push_back(keys[i]);
  }
  if (missing.empty()) return out;
  const RowMap read = readRows(db, keep ? cache : nullptr, missing);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (out[i]) continue;
    auto it = read.find({keys[i].id, keys[i].date});
    if (it != read.end() && it->second->updated == keys[i].updated) out[i] = it->second;
  }
  return out;
}

// Evaluates `base` for `date` from its latest rows (newest first); nothing when it has none.
std::optional<device> evaluated(const device& base, const std::vector<Row>& latest,
                                const std::string& date, const deviceFilter& filter,
                                Clock::time_point now) {
  std::vector<const StoredRow*> list;
  for (const Row& r : latest) list.push_back(r.get());
  std::map<std::string, devices> one;
  detail::addDevice(one, base, list, date, filter, now);
  if (one.empty()) return std::nullopt;
  return std::move(one.begin()->second.front());
}

void readAll(storage::Operator& db, RowCache* cache, const std::vector<std::string>& dates,
             const deviceFilter& filter, Clock::time_point now, const NetworkDevices& visit) {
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
    const Latest latest = latestKeys(db, ids, dates);
    std::vector<RowKey> keys;
    for (const auto& day : latest) {
      for (const auto& list : day) keys.insert(keys.end(), list.begin(), list.end());
    }
    const std::vector<Row> rows = rowsOf(db, cache, keys, keep);
    if (std::find(rows.begin(), rows.end(), nullptr) != rows.end()) {
      Assert(attempt < kAttempts, "getDevices: daily rows kept changing while read");
      continue;
    }
    std::map<std::string, std::vector<size_t>> byNetwork;  // device positions, in row order
    for (size_t i = 0; i < devs.size(); ++i) byNetwork[devs[i].Network].push_back(i);
    // rows[first[k][i]...] are the latest rows of device i up to day k
    std::vector<std::vector<size_t>> first(dates.size(), std::vector<size_t>(ids.size()));
    for (size_t k = 0, at = 0; k < dates.size(); ++k) {
      for (size_t i = 0; i < ids.size(); at += latest[k][i].size(), ++i) first[k][i] = at;
    }
    for (const auto& [net, members] : byNetwork) {
      std::vector<devices> lists(dates.size());
      bool any = false;
      for (size_t k = 0; k < dates.size(); ++k) {
        for (size_t i : members) {
          const auto begin = rows.begin() + static_cast<ptrdiff_t>(first[k][i]);
          std::vector<Row> own(begin, begin + static_cast<ptrdiff_t>(latest[k][i].size()));
          if (auto d = evaluated(devs[i], own, dates[k], filter, now)) {
            lists[k].push_back(std::move(*d));
            any = true;
          }
        }
      }
      if (any) visit(net, lists);
    }
    return;
  }
}

// ---------------------------------------------------------------------------------------
// Kept devices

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
struct Kept {
  std::vector<std::string> dates;
  std::shared_ptr<const FileSizes> sizes;  // the average sizes the evaluation used
  int64_t since = 0;                       // recent rows: `updated` from here on
  int64_t newest = 0;                      // the newest `updated` of the recent rows
  int64_t count = 0, total = 0;            // number and sum of `updated` of the recent rows
  std::set<std::string> ignored;           // SkavIDs on the ignore list
  std::unordered_map<int64_t, KeptDevice> devs;
  std::shared_ptr<const KeptNetworks> nets;
};

// What the process holds for one database (one pool).
struct PoolState {
  RowCache rows;
  std::timed_mutex mu;  // one refresh of `kept` at a time
  // guarded by mu: the kept devices, when the snapshot of their last refresh was taken and which
  // network it brought up to date (none: all of them)
  std::unique_ptr<Kept> kept;
  std::chrono::steady_clock::time_point refreshed;
  std::optional<std::string> refreshedNetwork;
};

// The state of `pool`'s database; null for a pool that no shared pointer owns. The state goes
// with the pool.
std::shared_ptr<PoolState> stateOf(storage::Pool& pool) {
  using Key = std::weak_ptr<storage::Pool>;
  static std::mutex mu;
  static auto* states = new std::map<Key, std::shared_ptr<PoolState>, std::owner_less<Key>>;
  Key key = pool.weak_from_this();
  if (key.expired()) return nullptr;
  std::lock_guard lock(mu);
  std::erase_if(*states, [](const auto& e) { return e.first.expired(); });
  auto& state = (*states)[key];
  if (!state) state = std::make_shared<PoolState>();
  return state;
}

// `d` without the part of its evaluation that depends on the moment of asking.
device timeFree(device d) {
  d.Errors.erase("lost_contact");
  d.Alerts.clear();
  d.LastHB.clear();
  d.Level = 0;
  return d;
}

// Reads the rows of the devices `ids` (as detail::deviceRows does).
devices deviceRowsOf(storage::Operator& db, const std::vector<int64_t>& ids,
                     Clock::time_point now) {
  devices out;
  inBatches(ids, [&](const std::vector<int64_t>& batch) {
    std::vector<storage::Value> args(batch.begin(), batch.end());
    for (device& d :
         detail::deviceRows(db, " WHERE d.id IN (" + marks(batch.size()) + ")", args, now)) {
      out.push_back(std::move(d));
    }
  });
  return out;
}

// The kept devices brought up to the state of `db` (one snapshot): device rows whose `updated`
// or other columns changed are read again, all of them when the ignore list changed; the recent
// row keys are brought up by those written since the newest one kept, unless the rows that
// were there changed in another way (a push of an older row, a deletion): then they are read
// whole; devices without two recent rows are looked up on their own every time. Only devices
// whose row or latest keys changed are evaluated again, and only their networks rebuilt.
//
// With `network`, only that network is brought up to date: only its device rows are read and
// only its devices looked up and evaluated (the recent row keys are kept up for all devices, so
// that the next refresh of all finds what changed elsewhere by their latest keys). When the
// ignore list or the network's members changed, all are refreshed.
std::shared_ptr<const KeptNetworks> refresh(storage::Operator& db, PoolState& ps,
                                            const std::vector<std::string>& dates,
                                            Clock::time_point now, const std::string* network) {
  const std::shared_ptr<const FileSizes> sizes = avgFileSizes();
  const int64_t since = recentSince(dates);
  bool reload = false;
  if (!ps.kept || ps.kept->dates != dates || ps.kept->sizes != sizes || ps.kept->since != since) {
    network = nullptr;
    ps.kept = std::make_unique<Kept>();
    ps.kept->dates = dates;
    ps.kept->sizes = sizes;
    ps.kept->since = since;
    ps.kept->newest = since - 1;
    reload = true;
  }
  Kept& k = *ps.kept;
  std::unordered_set<int64_t> dirty;  // devices to evaluate again
  std::set<std::string> nets;         // networks to build again

  // Device rows. The ignore list is read as it stands at `now`: a listing that ended changes it
  // without any write.
  std::set<std::string> ignored;
  for (const auto& r :
       storage::Query(db, "SELECT skavid FROM " + std::string(kListedAt) + " i", msOf(now)).rows) {
    ignored.insert(*r[0]);
  }
  const bool allRows = ignored != k.ignored;
  if (network && allRows) return refresh(db, ps, dates, now, nullptr);
  std::vector<int64_t> order, changed;
  std::unordered_map<int64_t, std::pair<int64_t, int64_t>> checks;  // id: updated, checksum
  std::string sql =
      "SELECT id,updated,CRC32(CONCAT_WS(',',network,skavid,usersn,gen,type,category,parent)) "
      "FROM orvo_devices";
  std::vector<storage::Value> args;
  if (network) sql += " WHERE network=?", args.push_back(*network);
  sql += " ORDER BY id";  // the order of the table itself, which the lists keep
  for (const auto& r : storage::Query(db, sql, args).rows) {
    const int64_t id = std::stoll(*r[0]), updated = std::stoll(*r[1]), sum = std::stoll(*r[2]);
    order.push_back(id);
    auto it = k.devs.find(id);
    if (network && (it == k.devs.end() || it->second.base.Network != *network)) {
      return refresh(db, ps, dates, now, nullptr);  // a device joined the network
    }
    if (allRows || it == k.devs.end() || it->second.updated != updated || it->second.sum != sum) {
      changed.push_back(id);
      checks[id] = {updated, sum};
    }
  }
  if (network) {
    const size_t members = std::count_if(k.devs.begin(), k.devs.end(), [&](const auto& e) {
      return e.second.base.Network == *network;
    });
    if (members != order.size()) return refresh(db, ps, dates, now, nullptr);  // one left it
  }
  k.ignored = std::move(ignored);
  const std::unordered_set<int64_t> present(order.begin(), order.end());
  std::erase_if(k.devs, [&](const auto& e) {
    if (network || present.contains(e.first)) return false;
    nets.insert(e.second.base.Network);
    return true;
  });
  for (device& d : deviceRowsOf(db, changed, now)) {
    KeptDevice& kd = k.devs[d.ID];
    if (!kd.base.Network.empty()) nets.insert(kd.base.Network);
    nets.insert(d.Network);
    std::tie(kd.updated, kd.sum) = checks.at(d.ID);
    kd.base = std::move(d);
    dirty.insert(kd.base.ID);
  }

  // Recent row keys.
  if (!reload) {
    const std::vector<RowKey> added = recentKeys(db, k.newest + 1);
    int64_t count = 0, total = 0;
    storage::Scan(storage::Query(db,
                                 Sprintf("SELECT COUNT(*),IFNULL(SUM(updated),0) FROM %s "
                                         "WHERE updated>=? AND updated<=?",
                                         kByUpdated),
                                 k.since, k.newest),
                  count, total);
    // What the rows kept come to without those that the added ones replaced.
    int64_t keptCount = k.count, keptTotal = k.total;
    for (const RowKey& a : added) {
      auto it = k.devs.find(a.id);
      if (it == k.devs.end()) continue;
      for (const RowKey& r : it->second.recent) {
        if (r.date == a.date) --keptCount, keptTotal -= r.updated;
      }
    }
    if (count != keptCount || total != keptTotal) {
      reload = true;
    } else {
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
        std::sort(recent.begin(), recent.end(), newer);
        dirty.insert(a.id);
      }
    }
  }
  if (reload) {
    std::unordered_map<int64_t, std::vector<RowKey>> recent;
    k.count = k.total = 0;
    k.newest = k.since - 1;
    for (RowKey& r : recentKeys(db, k.since)) {
      ++k.count, k.total += r.updated;
      k.newest = std::max(k.newest, r.updated);
      recent[r.id].push_back(std::move(r));
    }
    auto same = [](const std::vector<RowKey>& a, const std::vector<RowKey>& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.date == y.date && x.updated == y.updated;
      });
    };
    for (auto& [id, kd] : k.devs) {
      std::vector<RowKey> now;
      if (auto it = recent.find(id); it != recent.end()) now = std::move(it->second);
      std::sort(now.begin(), now.end(), newer);
      if (!same(now, kd.recent)) {
        kd.recent = std::move(now);
        dirty.insert(id);
      }
    }
  }

  // Latest keys per day: from the recent rows, or looked up.
  Latest latest(dates.size(), std::vector<std::vector<RowKey>>(order.size()));
  std::vector<size_t> alone;  // positions of devices to look up
  for (size_t i = 0; i < order.size(); ++i) {
    const std::vector<RowKey>& recent = k.devs.at(order[i]).recent;
    bool own = false;
    for (size_t day = 0; day < dates.size(); ++day) {
      latest[day][i] = latestRecent(recent, dates[day]);
      own = own || latest[day][i].empty();
    }
    if (own) alone.push_back(i);
  }
  {
    std::vector<int64_t> own;
    for (size_t i : alone) own.push_back(order[i]);
    Latest found = latestOwn(db, own, dates);
    for (size_t day = 0; day < dates.size(); ++day) {
      for (size_t j = 0; j < alone.size(); ++j) latest[day][alone[j]] = std::move(found[day][j]);
    }
  }
  std::vector<RowKey> keys;
  for (size_t i = 0; i < order.size(); ++i) {
    KeptDevice& kd = k.devs.at(order[i]);
    bool differs = kd.latest.size() != dates.size();
    kd.latest.resize(dates.size());
    for (size_t day = 0; day < dates.size(); ++day) {
      const auto& a = latest[day][i];
      const auto& b = kd.latest[day];
      differs = differs || !std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                       [](const auto& x, const auto& y) {
                                         return x.date == y.date && x.updated == y.updated;
                                       });
      kd.latest[day] = std::move(latest[day][i]);
    }
    if (differs) dirty.insert(order[i]);
    if (dirty.contains(order[i])) {
      for (const auto& day : kd.latest) keys.insert(keys.end(), day.begin(), day.end());
    }
  }

  // Devices evaluated again. Their rows stay out of the row cache: the evaluation is what is kept.
  const std::vector<Row> rows = rowsOf(db, &ps.rows, keys, false);
  Assert(std::find(rows.begin(), rows.end(), nullptr) == rows.end(),
         "kept devices: a daily row changed within one snapshot");
  size_t at = 0;
  for (int64_t id : order) {
    if (!dirty.contains(id)) continue;
    KeptDevice& kd = k.devs.at(id);
    kd.evals.assign(dates.size(), std::nullopt);
    for (size_t day = 0; day < dates.size(); ++day) {
      const auto begin = rows.begin() + static_cast<ptrdiff_t>(at);
      at += kd.latest[day].size();
      auto d =
          evaluated(kd.base, std::vector<Row>(begin, rows.begin() + static_cast<ptrdiff_t>(at)),
                    dates[day], {}, now);
      if (d) kd.evals[day] = timeFree(std::move(*d));
    }
    nets.insert(kd.base.Network);
  }

  // Networks built again.
  if (!k.nets || !nets.empty()) {
    auto next = k.nets ? std::make_shared<KeptNetworks>(*k.nets) : std::make_shared<KeptNetworks>();
    std::map<std::string, std::vector<const KeptDevice*>> members;
    for (int64_t id : order) {
      const KeptDevice& kd = k.devs.at(id);
      if (!k.nets || nets.contains(kd.base.Network)) members[kd.base.Network].push_back(&kd);
    }
    for (const std::string& net : nets) {
      if (!members.contains(net)) next->erase(net);
    }
    for (const auto& [net, list] : members) {
      auto n = std::make_shared<KeptNetwork>();
      if (auto it = next->find(net); it != next->end()) {
        std::unordered_set<int64_t> ids;
        for (const KeptDevice* kd : list) ids.insert(kd->base.ID);
        n->texts = it->second->texts->Keeping(
            [&](int64_t id) { return ids.contains(id) && !dirty.contains(id); });
      }
      n->days.resize(dates.size());
      for (const KeptDevice* kd : list) {
        for (size_t day = 0; day < dates.size(); ++day) {
          if (kd->evals[day]) n->days[day].push_back(*kd->evals[day]);
        }
        if (kd->base.Parent >= 0) n->placed = true;
        if (kd->base.Parent == 0) {
          const int64_t ms = kd->base.Updated.time_since_epoch().count();
          n->topUpdated = std::max(n->topUpdated.value_or(ms), ms);
        }
      }
      std::tie(n->tree, n->waifs) = Topology(n->days[0]);
      (*next)[net] = std::move(n);
    }
    k.nets = std::move(next);
  }
  return k.nets;
}

}  // namespace

void visitDevicesOn(storage::Operator& db, const std::vector<std::string>& days,
                    const deviceFilter& filter, const NetworkDevices& visit,
                    Clock::time_point now) {
  std::vector<std::string> dates;
  for (const std::string& day : days) dates.push_back(detail::dayOf(day));
  if (auto* pool = dynamic_cast<storage::Pool*>(&db)) {
    std::shared_ptr<PoolState> state = stateOf(*pool);
    storage::Tx snapshot = storage::Begin(*pool);
    return readAll(snapshot, state ? &state->rows : nullptr, dates, filter, now, visit);
  }
  readAll(db, nullptr, dates, filter, now, visit);
}

std::vector<std::map<std::string, devices>> getDevicesOn(storage::Operator& db,
                                                         const std::vector<std::string>& days,
                                                         const deviceFilter& filter,
                                                         Clock::time_point now) {
  std::vector<std::map<std::string, devices>> out(days.size());
  visitDevicesOn(
      db, days, filter,
      [&](const std::string& net, std::vector<devices>& lists) {
        for (size_t k = 0; k < lists.size(); ++k) {
          if (!lists[k].empty()) out[k][net] = std::move(lists[k]);
        }
      },
      now);
  return out;
}

namespace {

// How long a use waits for the refresh under way when the pool's reads have no limit.
constexpr std::chrono::seconds kRefreshWait{60};

// The kept devices of `pool` brought up to date, all of them or those of `network`.
std::shared_ptr<const KeptNetworks> kept(storage::Pool& pool, const std::vector<std::string>& days,
                                         Clock::time_point now, const std::string* network) {
  const auto asked = std::chrono::steady_clock::now();
  std::vector<std::string> dates;
  for (const std::string& day : days) dates.push_back(detail::dayOf(day));
  std::shared_ptr<PoolState> state = stateOf(pool);
  Assert(state != nullptr, "kept devices: the pool is not shared");
  // A refresh under way reads the database; waiting for it longer than one read may take
  // would only hold the caller's thread for a database that does not answer.
  const std::chrono::seconds read = pool.readTimeout();
  const std::chrono::seconds limit = read.count() > 0 ? read : kRefreshWait;
  std::unique_lock lock(state->mu, limit);
  if (!lock.owns_lock()) {
    Raise(ErrorKind::kUnavailable, "kept devices: the refresh under way took longer than %ds",
          limit.count());
  }
  // A refresh whose snapshot was taken after this call began has seen everything this one would,
  // when it brought up all networks or this one.
  if (state->kept && state->kept->dates == dates && state->refreshed > asked &&
      state->kept->sizes == avgFileSizes() &&
      (!state->refreshedNetwork || (network && *state->refreshedNetwork == *network))) {
    return state->kept->nets;
  }
  state->refreshed = std::chrono::steady_clock::now();
  state->refreshedNetwork.reset();
  storage::Tx snapshot = storage::Begin(pool);
  try {
    auto nets = refresh(snapshot, *state, dates, now, network);
    if (network) state->refreshedNetwork = *network;
    return nets;
  } catch (...) {
    state->kept.reset();  // a refresh cut short leaves nothing to build on
    throw;
  }
}

}  // namespace

std::shared_ptr<const KeptNetworks> keptDevices(storage::Pool& pool,
                                                const std::vector<std::string>& days,
                                                Clock::time_point now) {
  return kept(pool, days, now, nullptr);
}

std::shared_ptr<const KeptNetwork> keptNetwork(storage::Pool& pool,
                                               const std::vector<std::string>& days,
                                               const std::string& network, Clock::time_point now) {
  const auto nets = kept(pool, days, now, &network);
  auto it = nets->find(network);
  return it == nets->end() ? nullptr : it->second;
}

void applyTime(device& d, Clock::time_point now) {
  d.LastHB = elapsed(d.Updated, now);
  d.Level = contactLevel(d.Updated, now);
  if (d.Level == 2) d.Errors.insert("lost_contact");
  d.Alerts.clear();
  setAlerts(d);
  for (device& c : d.Children) applyTime(c, now);
}

void applyTime(devices& list, Clock::time_point now) {
  for (device& d : list) applyTime(d, now);
}

int netOOC(const KeptNetwork& net, Clock::time_point now) {
  using namespace std::chrono_literals;
  if (!net.placed) return 0;
  if (!net.topUpdated) return 2;
  const auto since = now - model::TimeMs(std::chrono::milliseconds(*net.topUpdated));
  return since < 1h ? 0 : since < 2h ? 1 : 2;
}

}  // namespace orvo::status
