#include "status/rows.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <set>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "status/ignore.h"
#include "storage/store.h"

namespace orvo::status::detail {

using nlohmann::json;

StoredRow readRow(int64_t id, std::string date, int64_t updated,
                  const std::optional<std::string>& props) {
  json j = props ? json::parse(*props, nullptr, false) : json(json::value_t::discarded);
  Assert(j.is_object() || j.is_null(),
         "getDevices: properties of device %d on %s are not a JSON object", id, date);
  const bool has = j.is_object() && !j.empty();
  return {std::move(date), updated, has, model::ReadHeartbeat(j)};
}

std::string dayOf(std::string_view day) {
  if (day.empty()) return DayText(NowMs());
  std::string date = DayText(DayStart(day) * 1000);
  Assert(date == day, "invalid day '%s'", day);
  return date;
}

std::vector<std::string> daysOf(const std::vector<std::string>& days) {
  std::vector<std::string> dates;
  for (const std::string& day : days) dates.push_back(dayOf(day));
  return dates;
}

devices deviceRows(storage::Operator& db, std::string_view where,
                   std::span<const storage::Value> args, Clock::time_point now) {
  const std::string sql =
      "SELECT d.*,CASE WHEN i.skavid IS NOT NULL THEN 1 ELSE 0 END AS 'ignore' FROM "
      "orvo_devices d LEFT JOIN " +
      std::string(kListedAt) + " i ON i.skavid=d.skavid" + std::string(where) + " ORDER BY d.id";
  std::vector<storage::Value> all{msOf(now)};
  all.insert(all.end(), args.begin(), args.end());
  devices out;
  storage::FetchRow(storage::Query(db, sql, all), [&](storage::Record& r) {
    device& d = out.emplace_back(storage::deviceOfRow(r));
    d.Ignore = r.Int("ignore");
    return true;
  });
  return out;
}

devices deviceRows(storage::Operator& db, const deviceFilter& filter, Clock::time_point now) {
  std::string sql;
  std::vector<std::string> conds;
  std::vector<storage::Value> args;
  auto where = [&](const char* cond, storage::Value arg) {
    conds.emplace_back(cond);
    args.push_back(std::move(arg));
  };
  if (filter.ID > 0) {
    where("d.id=?", filter.ID);
  } else {
    if (!filter.Network.empty()) where("d.network=?", filter.Network);
    if (filter.SkavID > 0) where("d.skavid=?", std::to_string(filter.SkavID));
    if (filter.Gen != 0) where("d.gen=?", filter.Gen);
    if (!filter.Type.empty()) where("d.type=?", filter.Type);
    if (filter.Updated > 0) where("d.updated>?", filter.Updated);
  }
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return deviceRows(db, sql, args, now);
}

std::optional<device> evaluated(const device& base, std::span<const StoredRow* const> latest,
                                const std::string& date, const deviceFilter& filter,
                                Clock::time_point now, const FileSizes* sizes) {
  devices kept;  // newest first
  for (const StoredRow* hb : latest) {
    if (!filter.Serial.empty() && hb->readings.serial != filter.Serial) continue;
    device& d = kept.emplace_back(base);
    d.Date = hb->date;
    d.Serial = hb->readings.serial;
    evaluate(d, hb->hasProps ? &hb->readings : nullptr, now, sizes);
  }
  if (kept.empty()) return std::nullopt;
  device& d = kept.front();
  if (kept.size() == 1) {
    if (d.Date != date) d.Shoots = {-1, -1};
  } else if (d.Date == date) {
    d.Shoots.Photo -= kept[1].Shoots.Photo;
    d.Shoots.Video -= kept[1].Shoots.Video;
  } else {
    d.Shoots = {0, 0};
  }
  setAlerts(d);
  return std::move(d);
}

std::optional<device> evaluated(const device& base, std::span<const Row> latest,
                                const std::string& date, const deviceFilter& filter,
                                Clock::time_point now, const FileSizes* sizes) {
  std::vector<const StoredRow*> list;
  for (const Row& r : latest) list.push_back(r.get());
  return evaluated(base, list, date, filter, now, sizes);
}

bool newer(const RowKey& a, const RowKey& b) {
  return a.updated != b.updated ? a.updated > b.updated : a.date > b.date;
}

bool sameKeys(std::span<const RowKey> a, std::span<const RowKey> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.date == y.date && x.updated == y.updated;
  });
}

Row RowCache::find(const RowKey& k) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find({k.id, k.date});
  if (it == rows_.end() || it->second->row->updated != k.updated) return nullptr;
  it->second->used.store(NowMs(), std::memory_order_relaxed);
  return it->second->row;
}

void RowCache::keep(int64_t id, Row row) {
  const int64_t now = NowMs();
  auto entry = std::make_unique<Entry>(std::move(row), now);
  std::unique_lock lock(mu_);
  if (now - pruned_ > kIdleMs) {
    pruned_ = now;
    std::erase_if(rows_, [&](const auto& e) { return e.second->used < now - kIdleMs; });
  }
  rows_[{id, entry->row->date}] = std::move(entry);
}

namespace {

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

// The daily rows read through their `updated` index, which holds every column the statements on
// it ask for. Left to itself, the server was seen to answer the count over the recent rows with a
// scan of the whole table in some sessions (four times the time).
constexpr std::string_view kByUpdated = "orvo_heartbeats FORCE INDEX (updated)";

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
             auto row =
                 std::make_shared<const StoredRow>(readRow(id, date, std::stoll(*r[1]), r[2]));
             if (cache) cache->keep(id, row);
             out[{id, date}] = std::move(row);
           });
  }
  return out;
}

}  // namespace

devices deviceRowsOf(storage::Operator& db, const std::vector<int64_t>& ids,
                     Clock::time_point now) {
  devices out;
  inBatches(ids, [&](const std::vector<int64_t>& batch) {
    std::vector<storage::Value> args(batch.begin(), batch.end());
    for (device& d : deviceRows(db, " WHERE d.id IN (" + marks(batch.size()) + ")", args, now)) {
      out.push_back(std::move(d));
    }
  });
  return out;
}

Latest latestOwn(storage::Operator& db, const std::vector<int64_t>& ids,
                 const std::vector<std::string>& dates) {
  std::vector<std::vector<RowKey>> all(ids.size());
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
  const auto [first, last] = std::minmax_element(dates.begin(), dates.end());
  // A device has one row a day, so its newest rows up to the last date hold its latest two up
  // to every date when they are two more than the days after the first date. Each device's
  // newest rows are read backwards through its (device_id, updated) index: a device with a
  // year of rows (a lost one) costs a few rows, not the year.
  const int64_t days = (DayStart(*last) - DayStart(*first) + 43200) / 86400;
  const std::string one = Sprintf(
      "(SELECT device_id,date,updated FROM orvo_heartbeats FORCE INDEX (idx_device_updated) "
      "WHERE device_id=? AND date<=? ORDER BY updated DESC,date DESC LIMIT %d)",
      days + 2);
  constexpr size_t kMax = 64;  // devices per statement
  for (size_t from = 0; from < ids.size(); from += kMax) {
    // Padded to a power of two by the last device, whose rows UNION then gives once.
    const size_t n = std::min(kMax, ids.size() - from);
    std::string sql;
    std::vector<storage::Value> args;
    for (size_t k = 0; k < std::bit_ceil(n); ++k) {
      sql += (k == 0 ? "" : " UNION ") + one;
      args.insert(args.end(), {ids[from + std::min(k, n - 1)], *last});
    }
    for (const auto& r : storage::Query(db, sql, args).rows) {
      const int64_t id = std::stoll(*r[0]);
      all[at.at(id)].push_back({id, *r[1], std::stoll(*r[2])});
    }
  }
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

int64_t recentSince(const std::vector<std::string>& dates) {
  const std::string first = *std::min_element(dates.begin(), dates.end());
  return LocalMidnight(DayStart(first) - kWindowDays * 86400 + 43200) * 1000;
}

std::vector<RowKey> recentKeys(storage::Operator& db, int64_t since) {
  std::vector<RowKey> out;
  const storage::Rows rows = storage::Query(
      db, Sprintf("SELECT device_id,date,updated FROM %s WHERE updated>=?", kByUpdated), since);
  out.reserve(rows.rows.size());
  for (const auto& r : rows.rows) out.push_back({std::stoll(*r[0]), *r[1], std::stoll(*r[2])});
  return out;
}

std::pair<int64_t, int64_t> recentSum(storage::Operator& db, int64_t since, int64_t until) {
  int64_t count = 0, total = 0;
  storage::Scan(storage::Query(db,
                               Sprintf("SELECT COUNT(*),IFNULL(SUM(updated),0) FROM %s "
                                       "WHERE updated>=? AND updated<=?",
                                       kByUpdated),
                               since, until),
                count, total);
  return {count, total};
}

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

}  // namespace orvo::status::detail
