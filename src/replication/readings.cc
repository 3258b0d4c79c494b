#include "replication/readings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "core/failure.h"
#include "logger/logger.h"
#include "replication/peer.h"
#include "replication/tables.h"

namespace orvo::replication {

namespace {

// How long a remote without the readings endpoint is left alone.
constexpr auto kAskAgain = std::chrono::hours(1);

template <class T>
std::optional<T> numberOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  T v{};
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

template <class T>
storage::Value valueOf(const std::optional<T>& v) {
  return v ? storage::Value(*v) : storage::Value(nullptr);
}

bool isDay(const std::string& date) {
  return date.size() == 8 &&
         std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The row ids of the devices named by (network, SkavID) in `list`.
std::map<std::pair<std::string, int64_t>, int64_t> deviceIds(storage::Operator& db,
                                                             const std::vector<reading>& list) {
  std::map<std::pair<std::string, int64_t>, int64_t> ids;
  std::vector<std::pair<std::string, int64_t>> wanted;
  for (const reading& r : list) {
    if (ids.emplace(std::make_pair(r.Network, r.SkavID), 0).second)
      wanted.emplace_back(r.Network, r.SkavID);
  }
  ids.clear();
  constexpr size_t kChunk = 500;
  for (size_t from = 0; from < wanted.size(); from += kChunk) {
    std::string sql = "SELECT id,network,skavid FROM orvo_devices WHERE (network,skavid) IN (";
    std::vector<storage::Value> args;
    for (size_t i = from; i < std::min(wanted.size(), from + kChunk); ++i) {
      sql += i == from ? "(?,?)" : ",(?,?)";
      args.emplace_back(wanted[i].first);
      args.emplace_back(wanted[i].second);
    }
    storage::FetchRow(storage::Query(db, sql + ")", std::span<const storage::Value>(args)),
                      [&](storage::Record& r) {
                        ids[{r.Str("network"), r.Int("skavid")}] = r.Int("id");
                        return true;
                      });
  }
  return ids;
}

}  // namespace

std::vector<reading> loadReadings(storage::Pool& db, int64_t since, int64_t count) {
  int64_t tied = 0;
  storage::Scan(storage::Query(db, "SELECT COUNT(*) FROM orvo_readings WHERE updated=?", since),
                tied);
  const storage::Rows rows = storage::Query(
      db,
      "SELECT t2.network,t2.skavid,t1.date,t1.updated,t1.rtc_time,t1.rtc_at,t1.reboot_first,"
      "t1.reboot_count,t1.latitude,t1.longitude,t1.sc_state,t1.sc_time,t1.install_tx FROM "
      "orvo_readings t1 STRAIGHT_JOIN orvo_devices t2 ON t1.device_id=t2.id WHERE t1.updated>=? "
      "ORDER BY t1.updated,t1.device_id,t1.date LIMIT ?",
      since, tied >= count ? tied + count : count);
  std::vector<reading> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    reading& r = out.emplace_back();
    r.Network = row[0].value_or("");
    r.SkavID = numberOf<int64_t>(row[1]).value_or(0);
    r.Date = row[2].value_or("");
    r.Updated = numberOf<int64_t>(row[3]).value_or(0);
    r.RtcTime = numberOf<int64_t>(row[4]);
    r.RtcAt = numberOf<int64_t>(row[5]);
    r.RebootFirst = numberOf<int64_t>(row[6]);
    r.RebootCount = numberOf<int64_t>(row[7]);
    r.Latitude = numberOf<double>(row[8]);
    r.Longitude = numberOf<double>(row[9]);
    r.ScState = numberOf<int64_t>(row[10]);
    r.ScTime = numberOf<int64_t>(row[11]);
    r.InstallTx = numberOf<int64_t>(row[12]);
  }
  return out;
}

std::optional<int64_t> acceptReadings(storage::Pool& db, const std::vector<reading>& list) {
  if (list.empty()) return std::nullopt;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!isDay(list[i].Date)) Raisef("reading %d: date %q is not YYYYMMDD", i, list[i].Date);
  }
  return storage::InTx(db, "readings", [&](storage::Tx& tx) -> std::optional<int64_t> {
    const auto ids = deviceIds(tx, list);
    std::optional<int64_t> held;
    std::vector<std::pair<int64_t, const reading*>> known;  // device row id, reading
    for (const reading& r : list) {
      const auto id = ids.find({r.Network, r.SkavID});
      if (id == ids.end()) {
        held = r.Updated;
        break;
      }
      known.emplace_back(id->second, &r);
    }
    storage::ExecRows(
        tx,
        "REPLACE INTO orvo_readings (device_id,date,updated,rtc_time,rtc_at,reboot_first,"
        "reboot_count,latitude,longitude,sc_state,sc_time,install_tx)",
        12, known.size(), [&](size_t i, std::vector<storage::Value>& args) {
          const reading& r = *known[i].second;
          args.insert(args.end(), {known[i].first, r.Date, r.Updated, valueOf(r.RtcTime),
                                   valueOf(r.RtcAt), valueOf(r.RebootFirst), valueOf(r.RebootCount),
                                   valueOf(r.Latitude), valueOf(r.Longitude), valueOf(r.ScState),
                                   valueOf(r.ScTime), valueOf(r.InstallTx)});
        });
    return held;
  });
}

int64_t readingsCursor(storage::Operator& db, std::string_view gateway) {
  // A day's readings are stamped no later than its row: the newest ones are among the days of
  // the rows stamped last, and a window of those keeps this from walking the whole history.
  constexpr int64_t kWindowMs = 2 * 86400000LL;
  int64_t cursor = 0;
  storage::Scan(storage::Query(db,
                               "SELECT IFNULL(MAX(r.updated),0) FROM orvo_heartbeats h JOIN "
                               "orvo_readings r ON r.device_id=h.device_id AND r.date=h.date "
                               "WHERE h.gateway=? AND h.updated>=?",
                               gateway, gatewayCursor(db, gateway) - kWindowMs),
                cursor);
  return cursor;
}

ReadingSync::ReadingSync(Direction direction, std::string gateway, std::string url, storage::DB db,
                         int64_t batch, std::chrono::milliseconds timeout, uint64_t reply_limit)
    : direction_(direction),
      gateway_(std::move(gateway)),
      url_(std::move(url)),
      db_(std::move(db)),
      batch_(batch),
      timeout_(timeout),
      reply_limit_(reply_limit) {}

bool ReadingSync::knows(bool known) {
  if (!known) {
    if (!older_) {
      logger::Log("{{remote}} does not know readings; asking again in an hour", "remote", gateway_);
    }
    older_ = std::chrono::steady_clock::now();
  } else if (older_) {
    logger::Log("{{remote}} knows readings now", "remote", gateway_);
    older_.reset();
  }
  return known;
}

int64_t ReadingSync::cycle() {
  if (older_ && std::chrono::steady_clock::now() - *older_ < kAskAgain) return 0;
  // Readings newer than the cursor and at most `upto`.
  auto newer = [&](const std::vector<reading>& list, int64_t upto) {
    return static_cast<int64_t>(std::count_if(list.begin(), list.end(), [&](const reading& r) {
      return r.Updated > cursor_ && r.Updated <= upto;
    }));
  };
  if (direction_ == kPush) {
    std::vector<reading> list;
    if (cursor_ >= 0) {
      list = loadReadings(*db_, cursor_, batch_);
      // The readings at the cursor itself went with the batch before.
      if (newer(list, std::numeric_limits<int64_t>::max()) == 0) return 0;
    }
    const std::optional<int64_t> next = pushReadings(url_, gateway_, list, timeout_, reply_limit_);
    if (!knows(next.has_value())) return 0;
    const int64_t moved = cursor_ >= 0 ? newer(list, *next) : 0;
    cursor_ = *next;
    return moved;
  }
  if (cursor_ < 0) cursor_ = readingsCursor(*db_, gateway_);
  const auto list = pullReadings(url_, cursor_, batch_, timeout_, reply_limit_);
  if (!knows(list.has_value())) return 0;
  const std::optional<int64_t> held = acceptReadings(*db_, *list);
  int64_t next = cursor_;
  for (const reading& r : *list) next = std::max(next, r.Updated);
  if (held) next = *held;
  // Readings at the first unknown device's time stamp may not all have been stored: not counted.
  const int64_t moved = newer(*list, held ? *held - 1 : next);
  cursor_ = next;
  return moved;
}

}  // namespace orvo::replication
