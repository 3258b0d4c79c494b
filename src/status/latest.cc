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
#include <shared_mutex>
#include <unordered_map>

#include "core/failure.h"
#include "core/localtime.h"
#include "status/device.h"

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

// Decoded rows by database, device and date, shared by every request of the process. A row not
// asked for within an hour is dropped.
class RowCache {
 public:
  using Key = std::pair<std::string, std::pair<int64_t, std::string>>;  // database, id, date

  // The decoded row of `k` in `database`, null when it is not kept or was kept with another
  // `updated`.
  Row find(const std::string& database, const RowKey& k) const {
    std::shared_lock lock(mu_);
    auto it = rows_.find({database, {k.id, k.date}});
    if (it == rows_.end() || it->second->row->updated != k.updated) return nullptr;
    it->second->used.store(NowMs(), std::memory_order_relaxed);
    return it->second->row;
  }

  void keep(const std::string& database, int64_t id, Row row) {
    const int64_t now = NowMs();
    auto entry = std::make_unique<Entry>(std::move(row), now);
    std::unique_lock lock(mu_);
    if (now - pruned_ > kIdleMs) {
      pruned_ = now;
      std::erase_if(rows_, [&](const auto& e) { return e.second->used < now - kIdleMs; });
    }
    rows_[{database, {id, entry->row->date}}] = std::move(entry);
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
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.first) ^ DayKeyHash()(k.second);
    }
  };
  std::unordered_map<Key, std::unique_ptr<Entry>, KeyHash> rows_;
  int64_t pruned_ = 0;  // guarded by mu_: the last sweep for idle rows, milliseconds
};

RowCache& cache() {
  static RowCache* c = new RowCache;  // lives as long as the process
  return *c;
}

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

// The recent rows: those written since local midnight this many days before the earliest wanted
// day. A device reports a daily row on most days, so its two latest mostly lie among them.
constexpr int kWindowDays = 3;

// Selections of fewer devices than this are looked up device by device (a batch per statement)
// rather than through the recent rows of all devices.
constexpr size_t kWindowFrom = 64;

// The latest two row keys of each device of `ids` up to each date of `dates`:
// out[date index][device index], newest first.
using Latest = std::vector<std::vector<std::vector<RowKey>>>;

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
    const std::string first = *std::min_element(dates.begin(), dates.end());
    const int64_t since = LocalMidnight(DayStart(first) - kWindowDays * 86400 + 43200) * 1000;
    std::vector<std::vector<RowKey>> recent(ids.size());
    const storage::Rows rows = storage::Query(
        db, "SELECT device_id,date,updated FROM orvo_heartbeats WHERE updated>=?", since);
    for (const auto& r : rows.rows) {
      const int64_t id = std::stoll(*r[0]);
      if (auto it = at.find(id); it != at.end()) {
        recent[it->second].push_back({id, *r[1], std::stoll(*r[2])});
      }
    }
    for (auto& list : recent) std::sort(list.begin(), list.end(), newer);
    for (size_t k = 0; k < dates.size(); ++k) {
      for (size_t i = 0; i < ids.size(); ++i) {
        std::vector<RowKey>& top = out[k][i];
        for (const RowKey& r : recent[i]) {
          if (r.date <= dates[k] && top.size() < 2) top.push_back(r);
        }
        if (top.size() < 2) {
          top.clear();
          alone[k].push_back(i);
        }
      }
    }
  }
  for (size_t k = 0; k < dates.size(); ++k) {
    std::vector<int64_t> wanted;
    std::unordered_map<int64_t, size_t> at;
    for (size_t i : alone[k]) wanted.push_back(ids[i]), at.emplace(ids[i], i);
    inBatches(wanted, [&](const std::vector<int64_t>& batch) {
      std::vector<storage::Value> args{dates[k]};
      args.insert(args.end(), batch.begin(), batch.end());
      const std::string sql =
          "SELECT device_id,date,updated FROM (SELECT device_id,date,updated,ROW_NUMBER() OVER "
          "(PARTITION BY device_id ORDER BY updated DESC,date DESC) AS n FROM orvo_heartbeats "
          "WHERE date<=? AND device_id IN (" +
          marks(batch.size()) + ")) r WHERE n<=2";
      for (const auto& r : storage::Query(db, sql, args).rows) {
        const int64_t id = std::stoll(*r[0]);
        out[k][at.at(id)].push_back({id, *r[1], std::stoll(*r[2])});
      }
    });
    for (size_t i : alone[k]) std::sort(out[k][i].begin(), out[k][i].end(), newer);
  }
  return out;
}

// Reads and decodes the rows of `keys`, a statement per date and batch of devices; keeps them
// with `keep`. Returns the rows read by device and date; a row whose `updated` is not the one
// of its key changed since the key was read.
std::unordered_map<std::pair<int64_t, std::string>, Row, DayKeyHash> readRows(
    storage::Operator& db, const std::string& database, const std::vector<RowKey>& keys,
    bool keep) {
  std::map<std::string, std::vector<int64_t>> byDate;
  for (const RowKey& k : keys) byDate[k.date].push_back(k.id);
  std::unordered_map<std::pair<int64_t, std::string>, Row, DayKeyHash> out;
  for (auto& entry : byDate) {
    const std::string& date = entry.first;  // not a structured binding: the lambda names it
    std::vector<int64_t>& ids = entry.second;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    inBatches(ids, [&](const std::vector<int64_t>& batch) {
      std::vector<storage::Value> args{date};
      args.insert(args.end(), batch.begin(), batch.end());
      const std::string sql =
          "SELECT device_id,updated,props FROM orvo_heartbeats WHERE date=? AND device_id IN (" +
          marks(batch.size()) + ")";
      for (const auto& r : storage::Query(db, sql, args).rows) {
        const int64_t id = std::stoll(*r[0]);
        auto row =
            std::make_shared<const StoredRow>(detail::readRow(id, date, std::stoll(*r[1]), r[2]));
        if (keep) cache().keep(database, id, row);
        out[{id, date}] = std::move(row);
      }
    });
  }
  return out;
}

void readAll(storage::Operator& db, const std::vector<std::string>& dates,
             const deviceFilter& filter, Clock::time_point now, const NetworkDevices& visit) {
  std::string database;  // the rows kept of one database serve only it
  storage::Scan(storage::Query(db, "SELECT DATABASE()"), database);
  const devices devs = detail::deviceRows(db, filter);
  std::vector<int64_t> ids;
  for (const device& d : devs) ids.push_back(d.ID);
  // Outside a snapshot a row may change between reading its key and its properties; then
  // the keys are read again (the changed row is decoded by then).
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const Latest latest = latestKeys(db, ids, dates);
    std::vector<std::vector<std::vector<Row>>> rows(dates.size());
    std::vector<RowKey> missing;
    for (size_t k = 0; k < dates.size(); ++k) {
      rows[k].resize(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        for (const RowKey& key : latest[k][i]) {
          Row r = cache().find(database, key);
          if (!r) missing.push_back(key);
          rows[k][i].push_back(std::move(r));
        }
      }
    }
    bool changed = false;
    if (!missing.empty()) {
      // Rows read for older days (the history of past days) are not kept: a day is asked for
      // once there.
      const std::string yesterday = DayText(NowMs() - 86400000);
      const bool keep = std::all_of(dates.begin(), dates.end(),
                                    [&](const std::string& d) { return d >= yesterday; });
      const auto read = readRows(db, database, missing, keep);
      for (size_t k = 0; k < dates.size(); ++k) {
        for (size_t i = 0; i < ids.size(); ++i) {
          for (size_t j = 0; j < rows[k][i].size(); ++j) {
            if (rows[k][i][j]) continue;
            const RowKey& key = latest[k][i][j];
            auto it = read.find({key.id, key.date});
            if (it == read.end() || it->second->updated != key.updated) {
              changed = true;
            } else {
              rows[k][i][j] = it->second;
            }
          }
        }
      }
    }
    if (changed) {
      Assert(attempt < kAttempts, "getDevices: daily rows kept changing while read");
      continue;
    }
    std::map<std::string, std::vector<size_t>> byNetwork;  // device positions, in row order
    for (size_t i = 0; i < devs.size(); ++i) byNetwork[devs[i].Network].push_back(i);
    for (const auto& [net, members] : byNetwork) {
      std::vector<devices> lists(dates.size());
      bool any = false;
      for (size_t k = 0; k < dates.size(); ++k) {
        std::map<std::string, devices> one;
        for (size_t i : members) {
          std::vector<const StoredRow*> list;
          for (const Row& r : rows[k][i]) list.push_back(r.get());
          detail::addDevice(one, devs[i], list, dates[k], filter, now);
        }
        if (auto it = one.find(net); it != one.end()) lists[k] = std::move(it->second), any = true;
      }
      if (any) visit(net, lists);
    }
    return;
  }
}

}  // namespace

void visitDevicesOn(storage::Operator& db, const std::vector<std::string>& days,
                    const deviceFilter& filter, const NetworkDevices& visit,
                    Clock::time_point now) {
  std::vector<std::string> dates;
  for (const std::string& day : days) dates.push_back(detail::dayOf(day));
  if (auto* pool = dynamic_cast<storage::Pool*>(&db)) {
    storage::Tx snapshot = storage::Begin(*pool);
    return readAll(snapshot, dates, filter, now, visit);
  }
  readAll(db, dates, filter, now, visit);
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

}  // namespace orvo::status
