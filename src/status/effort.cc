#include "status/effort.h"

#include <future>
#include <map>

#include "core/localtime.h"
#include "model/json_number.h"
#include "model/props_text.h"

namespace orvo::status {
namespace {

// Devices read per statement: at most this many devices' rows over the range are in memory.
constexpr size_t kBatch = 16;

std::string marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The photo and video counters of a row's properties.
struct Counters {
  double photo = 0, video = 0;
};

// How much a cumulative counter grew since `before`; a counter that went down was reset.
int64_t growth(double now, double before) {
  return model::TruncInt64(now >= before ? now - before : now);
}

// The readings of a row's properties; nullopt for none (no object, an empty one, no text).
std::optional<model::HeartbeatReadings> propsOf(const std::optional<std::string>& text) {
  return text ? model::ReadHeartbeatText(*text) : std::nullopt;
}

// The effort of one stored row; `before` holds the counters of the device's previous row and
// takes this row's.
EffortDay dayOf(const device& base, std::string date,
                const std::optional<model::HeartbeatReadings>& props,
                std::optional<Counters>& before) {
  static const model::HeartbeatReadings kNone;
  const model::HeartbeatReadings& r = props ? *props : kNone;
  EffortDay day;
  day.date = std::move(date);
  day.reported = true;
  for (const model::DailyReading* d : {&r.power, &r.voltage}) {
    if (d->error || d->value.Empty()) continue;
    const int64_t open = d->value.open().time, close = d->value.close().time;
    if (!day.first || open < *day.first) day.first = open;
    if (!day.last || close > *day.last) day.last = close;
  }
  if (before) day.shots = growth(r.photo_num, before->photo) + growth(r.video_num, before->video);
  before = Counters{r.photo_num, r.video_num};
  for (const auto& [kind, n] : r.up24) day.uploads += model::TruncInt64(n);
  if (props) day.problems = readingErrors(base, *props);
  day.card_full =
      base.Category == "camera" && !r.err_sd && r.disk_cap > 0 && r.disk_used >= r.disk_cap;
  day.serial = r.serial;
  return day;
}

}  // namespace

std::vector<std::string> daysBetween(std::string_view from, std::string_view to) {
  std::vector<std::string> out;
  DayStart(to);  // raises on a malformed day
  // From noon to noon, so that a day of 23 or 25 hours never skips or repeats a date, up to the
  // first date after `to` (eight digits each: their text sorts as their days do).
  for (int64_t t = DayStart(from) + 43200;; t += 86400) {
    std::string day = DayText(t * 1000);
    if (day > to) break;
    out.push_back(std::move(day));
  }
  return out;
}

int64_t daysSpanned(std::string_view from, std::string_view to) {
  const int64_t first = DayStart(from), last = DayStart(to);
  // Midnights lie whole days apart but for shifts of the zone's offset (summer time), which
  // never come near half a day.
  return last < first ? 0 : (last - first + 43200) / 86400 + 1;
}

namespace {

// The stored rows of a batch of devices: each one's last row before the range (device_id,
// props) and its rows in the range (device_id, date, props), a device after the other.
struct Batch {
  storage::Rows before, rows;
};

Batch fetch(storage::Operator& db, const devices& devs, size_t at, size_t n,
            const std::vector<std::string>& days) {
  std::vector<storage::Value> ids;
  for (size_t i = at; i < at + n; ++i) ids.emplace_back(devs[i].ID);
  Batch b;
  std::vector<storage::Value> args = ids;
  args.emplace_back(days.front());
  b.before = storage::Query(db,
                            "SELECT h.device_id,h.props FROM orvo_heartbeats h JOIN (SELECT "
                            "device_id,MAX(date) date FROM orvo_heartbeats WHERE device_id IN (" +
                                marks(n) +
                                ") AND date<? GROUP BY device_id) m ON m.device_id=h.device_id "
                                "AND m.date=h.date",
                            args);
  args = ids;
  args.emplace_back(days.front());
  args.emplace_back(days.back());
  b.rows = storage::Query(db,
                          "SELECT device_id,date,props FROM orvo_heartbeats WHERE device_id IN (" +
                              marks(n) + ") AND date>=? AND date<=? ORDER BY device_id,date",
                          args);
  return b;
}

}  // namespace

void visitEffort(storage::Operator& db, const devices& devs, const std::vector<std::string>& days,
                 const EffortVisit& visit) {
  if (days.empty() || devs.empty()) return;
  auto batchAt = [&](size_t at) {
    return fetch(db, devs, at, std::min(kBatch, devs.size() - at), days);
  };
  // The next batch is read while this one is turned into days and handed on; leaving early
  // waits for that read to end.
  std::future<Batch> next;
  Batch batch = batchAt(0);
  for (size_t at = 0; at < devs.size(); at += kBatch) {
    if (at > 0) batch = next.get();
    if (at + kBatch < devs.size()) next = std::async(std::launch::async, batchAt, at + kBatch);
    const size_t n = std::min(kBatch, devs.size() - at);

    // The counters of each device's row before the range.
    std::map<int64_t, std::optional<Counters>> before;
    for (const auto& r : batch.before.rows) {
      const std::optional<model::HeartbeatReadings> h = propsOf(r[1]);
      before[std::stoll(*r[0])] = h ? Counters{h->photo_num, h->video_num} : Counters{};
    }

    // The rows in the range.
    std::map<int64_t, std::vector<EffortDay>> stored;
    std::map<int64_t, const device*> byId;
    for (size_t i = at; i < at + n; ++i) byId[devs[i].ID] = &devs[i];
    for (const auto& r : batch.rows.rows) {
      const int64_t id = std::stoll(*r[0]);
      std::vector<EffortDay>& rows = stored[id];
      if (rows.empty()) rows.reserve(days.size());
      rows.push_back(dayOf(*byId.at(id), *r[1], propsOf(r[2]), before[id]));
    }

    for (size_t i = at; i < at + n; ++i) {
      std::vector<EffortDay>& rows = stored[devs[i].ID];
      std::vector<EffortDay> out;
      out.reserve(days.size());
      auto row = rows.begin();
      for (const std::string& date : days) {
        if (row != rows.end() && row->date == date) {
          out.push_back(std::move(*row++));
        } else {
          out.emplace_back().date = date;  // silent
        }
      }
      if (!visit(devs[i], out)) return;
    }
  }
}

}  // namespace orvo::status
