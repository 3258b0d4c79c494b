#include "collection/a2_collector.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/traits.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "core/read_ahead.h"
#include "core/task.h"
#include "logger/logger.h"
#include "model/device.h"
#include "storage/store.h"

namespace orvo::collection {

using model::a2Heartbeats;
using model::device;
using storage::Pool;
using storage::Record;

namespace a2_sql {

// How far the next page reaches: the number of heartbeats after a time (at most a page) and
// the time of the last of them.
const std::string_view kPageEnd =
    "SELECT COUNT(*),IFNULL(MAX(created),0) FROM (SELECT created FROM heartbeat WHERE "
    "created>? ORDER BY created LIMIT ?) p";

// The heartbeats of one page, oldest first, with the device columns the rows need.
const std::string_view kHeartbeatPage =
    "SELECT d.network,d.skavid, h.props,h.created AS updated,"
    "JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.name')) AS name,"
    "JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.usersn')) AS usersn,"
    "JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.freeDisk')) freeDisk, "
    "JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.serial')) AS serial,"
    "JSON_UNQUOTE(JSON_EXTRACT(d.props,'$.err_sd')) AS err_sd "
    "FROM heartbeat h JOIN device d ON h.device_id=d.id WHERE h.created>? AND h.created<=? "
    "ORDER BY h.created";

}  // namespace a2_sql

namespace {

using namespace std::chrono_literals;

constexpr int64_t kDayMs = 86400 * 1000;
constexpr int64_t kYearMs = 365 * kDayMs;

// The uploads of a span of time [from, before): the properties of each, which name the device
// and the data type.
constexpr std::string_view kUploads = "SELECT props FROM recvlog WHERE received>=? AND received<?";

// The device and data type in an upload's properties, read by the server.
constexpr std::string_view kUploadKeys =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(?,'$.skavid')),JSON_UNQUOTE(JSON_EXTRACT(?,'$.data_type'))";

// The second part of a habitat code "<area>-<number>[-...]"; empty without a hyphen.
std::string habitatSerial(std::string_view habitat) {
  size_t dash = habitat.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view rest = habitat.substr(dash + 1);
  return std::string(rest.substr(0, rest.find('-')));
}

// Local days of times that mostly come in order: the bounds of the day last asked for are
// kept, so the zone is consulted once per day instead of once per time.
class LocalDays {
 public:
  // YYYYMMDD of the local day that `ms` falls on.
  const std::string& text(int64_t ms) {
    at(ms);
    return text_;
  }
  // The same day as a number.
  int32_t number(int64_t ms) {
    at(ms);
    return number_;
  }
  // Milliseconds of the local midnights that begin and end the day of `ms`.
  int64_t start(int64_t ms) {
    at(ms);
    return start_;
  }
  int64_t end(int64_t ms) {
    at(ms);
    return end_;
  }

 private:
  void at(int64_t ms) {
    if (ms >= start_ && ms < end_) return;
    const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    start_ = LocalMidnight(seconds) * 1000;
    end_ = LocalMidnight(start_ / 1000 + 36 * 3600) * 1000;  // a day is 23 to 25 hours long
    text_ = DayText(start_);
    number_ = std::stoi(text_);
  }

  int64_t start_ = 0, end_ = 0;  // [start_, end_) is the day of text_
  std::string text_;
  int32_t number_ = 0;
};

// The data types a day row counts, in the order of `UploadCounts::Day`.
constexpr std::string_view kUploadTypes[] = {"iot", "log", "photo", "video", "thumbnail"};

// A platform identifier as recvlog holds it: a decimal integer in its plain form; other texts
// name no device.
std::optional<int64_t> identifier(std::string_view text) {
  int64_t v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  const size_t digits = text.starts_with('-') ? 1 : 0;
  if (err != std::errc() || end != text.data() + text.size() ||
      (text.size() > digits + 1 && text[digits] == '0')) {
    return std::nullopt;
  }
  return v;
}

// Whether `t` is a JSON number.
bool jsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<UploadKeys> ScanUpload(std::string_view s) {
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  auto string = [&]() -> std::optional<std::string_view> {  // at its opening quote
    const size_t start = ++i;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == '\\') return std::nullopt;
    }
    if (i == s.size()) return std::nullopt;
    return s.substr(start, i++ - start);
  };
  auto scalar = [&]() -> std::optional<std::string_view> {
    const size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                            s[i] == '+' || s[i] == '.')) {
      ++i;
    }
    const std::string_view t = s.substr(start, i - start);
    if (t == "true" || t == "false" || t == "null" || jsonNumber(t)) return t;
    return std::nullopt;
  };
  UploadKeys out;
  space();
  if (!at('{')) return std::nullopt;
  ++i;
  space();
  if (at('}')) {
    ++i;
  } else {
    for (;;) {
      space();
      if (!at('"')) return std::nullopt;
      const std::optional<std::string_view> key = string();
      space();
      if (!key || !at(':')) return std::nullopt;
      ++i;
      space();
      const std::optional<std::string_view> value = at('"') ? string() : scalar();
      if (!value) return std::nullopt;
      auto* slot = *key == "skavid" ? &out.skavid : *key == "data_type" ? &out.type : nullptr;
      if (slot != nullptr) {
        if (*slot) return std::nullopt;
        *slot = value;
      }
      space();
      if (at(',')) {
        ++i;
      } else if (at('}')) {
        ++i;
        break;
      } else {
        return std::nullopt;
      }
    }
  }
  space();
  if (i != s.size()) return std::nullopt;
  return out;
}

namespace {

// The uploads of one local day by platform identifier: counts per data type, by
// kUploadTypes; 0 for a type without uploads.
using UploadCount = std::array<int64_t, std::size(kUploadTypes)>;
using UploadDay = std::unordered_map<int64_t, UploadCount>;

// Counts the uploads received in [from, to), the span of one local day. Read an hour at a time,
// so that the rows a statement gives stay few (an hour of a large platform: some ten thousand),
// and by column, without a record each.
UploadDay countUploads(Pool& db, int64_t from, int64_t to) {
  constexpr int64_t kSlice = 3600 * 1000;
  UploadDay day;
  for (; from < to; from += kSlice) {
    const storage::Rows rows = storage::Query(db, kUploads, from, std::min(from + kSlice, to));
    for (const auto& row : rows.rows) {
      if (!row[0]) continue;
      std::optional<UploadKeys> keys = ScanUpload(*row[0]);
      storage::Rows asked;  // holds the server's texts
      if (!keys) {
        asked = storage::Query(db, kUploadKeys, *row[0], *row[0]);
        keys.emplace();
        for (auto [value, key] : {std::pair{&asked.rows[0][0], &keys->skavid},
                                  std::pair{&asked.rows[0][1], &keys->type}}) {
          if (*value) *key = **value;
        }
      }
      if (!keys->skavid || !keys->type) continue;
      const std::optional<int64_t> skavid = identifier(*keys->skavid);
      const auto type = std::find(std::begin(kUploadTypes), std::end(kUploadTypes), *keys->type);
      if (skavid && type != std::end(kUploadTypes)) ++day[*skavid][type - std::begin(kUploadTypes)];
    }
  }
  return day;
}

// The days of uploads being read or read, by day (YYYYMMDD).
using UploadDays = std::map<int32_t, std::shared_future<UploadDay>>;

// The platform's uploads by device and local day, counted here as they are read: the day of an
// upload is the process's local day of its `received`, whatever the zone of the database
// session. Whole days are read, each once per run, as the run reaches them (the page reader
// starts reading them ahead), and days behind the batches are dropped: a run over a long
// backlog holds the counts of a few days only.
class UploadCounts {
 public:
  // Takes days that are being read ahead.
  void add(UploadDays days) { days_.merge(days); }

  // Makes the counts of the local days from that of `firstMs` to that of `lastMs` available
  // (the days not being read yet are read when first asked for), and drops those of earlier
  // days.
  void cover(Pool& db, int64_t firstMs, int64_t lastMs) {
    days_.erase(days_.begin(), days_.lower_bound(local_.number(firstMs)));
    for (int64_t at = firstMs; at <= lastMs; at = local_.end(at)) {
      auto [day, fresh] = days_.try_emplace(local_.number(at));
      if (fresh) {
        day->second = std::async(std::launch::deferred, countUploads, std::ref(db),
                                 local_.start(at), local_.end(at))
                          .share();
      }
    }
  }

  // The counts of device `skavid` on day `day` (YYYYMMDD); null without uploads. Raises when
  // reading that day failed.
  const UploadCount* find(int64_t skavid, int32_t day) const {
    auto at = days_.find(day);
    if (at == days_.end()) return nullptr;
    const UploadDay& counts = at->second.get();
    auto it = counts.find(skavid);
    return it == counts.end() ? nullptr : &it->second;
  }

 private:
  LocalDays local_;
  UploadDays days_;
};

// Appends `s` as a JSON string as nlohmann writes it: texts of printable ASCII without quotes
// or backslashes as they are, anything else through its serializer.
void appendJsonString(std::string& out, const std::string& s) {
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// A heartbeat that passed the checks, with the device columns the row takes.
// The readings a heartbeat reports beside its day row's properties, kept in orvo_readings (the
// clock, reboots, position, solar charging and installation time); absent keys stay empty.
struct Extra {
  std::optional<int64_t> rtcTime, rebootCount, scState, scTime, installTx;
  std::optional<double> latitude, longitude;
  std::optional<int64_t> rtcAt;  // the time of the heartbeat that reported `rtcTime`

  bool Any() const {
    return rtcTime || rebootCount || scState || scTime || installTx || latitude || longitude;
  }
  // Takes the readings `x` reports; the others stay.
  void Merge(const Extra& x) {
    for (auto f : {&Extra::rtcTime, &Extra::rebootCount, &Extra::scState, &Extra::scTime,
                   &Extra::installTx, &Extra::rtcAt})
      if (x.*f) this->*f = x.*f;
    if (x.latitude) latitude = x.latitude;
    if (x.longitude) longitude = x.longitude;
  }
};

// The value of a property text as a number; empty when absent or not a number.
template <class T>
std::optional<T> numberOf(const Prop& p, std::string_view key) {
  if (!p.Has(key)) return std::nullopt;
  const std::string s = p.Get(key);
  T v{};
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return v;
}

struct Reading {
  int64_t skavid = 0;
  int64_t created = 0;
  std::string date;
  int32_t day = 0;        // date as a number
  device* dev = nullptr;  // the run's record of the device, once the run takes the reading
  // The device columns.
  std::string network, name, usersn, serial;
  int64_t freeDisk = 0, errSd = 0;
  // The properties the row takes, typed as the device trait reads them.
  std::string type, uploadChannel, habitatSerial;
  int64_t parent = 0, nbNoise = 0, nbRssi = 0, nbSnr = 0, wbNoise = 0, videoNum = 0, photoNum = 0,
          diskCap = 0, diskUsed = 0, power = 0, queueLen = 0, voltage = 0;
  Extra extra;
};

// The columns of kHeartbeatPage, in its order; a page's rows are read by position.
enum Column { kNetwork, kSkavid, kProps, kUpdated, kName, kUsersn, kFreeDisk, kSerial, kErrSd };
using Row = std::vector<std::optional<std::string>>;

const std::string& text(const Row& row, Column c) {
  static const std::string kNull;
  return row[c] ? *row[c] : kNull;
}
// The column as an integer as `Record::Int` reads it: 0 for NULL or no number.
int64_t integer(const Row& row, Column c) {
  std::string_view s = text(row, c);
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  return err == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The rows of a page as read, and the days of uploads the page has started reading.
struct PageRows {
  storage::Rows rows;
  UploadDays uploads;
};

// The checked heartbeats of a page, in order, and the days of uploads it started reading.
struct Page {
  std::vector<Reading> readings;
  UploadDays uploads;
};

// Reads pages of heartbeats after a time, in order.
//
// Pages are cut by time, never inside a run of equal `created` values: a page takes the next
// 1000 heartbeats and every further one of the last one's millisecond. A full page (a backlog
// being caught up) also starts reading, on threads of their own, the uploads of the days it
// reaches, which the run will count when it writes their rows.
class PageReader {
 public:
  PageReader(Pool& db, int64_t after) : db_(db), after_(after) {}

  // The next page; nullopt after the last.
  std::optional<PageRows> operator()() {
    if (ended_) return std::nullopt;
    int64_t count = 0, last = 0;
    storage::Scan(storage::Query(db_, a2_sql::kPageEnd, after_, a2_sql::kPageSize), count, last);
    if (count == 0) return std::nullopt;
    PageRows page{storage::Query(db_, a2_sql::kHeartbeatPage, after_, last), {}};
    ended_ = count < a2_sql::kPageSize || page.rows.rows.empty();
    if (!ended_) {
      const int64_t first = integer(page.rows.rows.front(), kUpdated);
      for (int64_t at = std::max(uploadsTo_, first); at <= last; at = uploadsTo_) {
        const int64_t from = days_.start(at);
        uploadsTo_ = days_.end(at);
        if (reading_.size() == kDaysAhead) {  // a small platform reaches many days a page
          reading_.front().wait();
          reading_.pop_front();
        }
        auto counts =
            std::async(std::launch::async, countUploads, std::ref(db_), from, uploadsTo_).share();
        reading_.push_back(counts);
        page.uploads.emplace(days_.number(at), std::move(counts));
      }
    }
    after_ = last;
    return page;
  }

 private:
  // Days of uploads read at the same time, at most.
  static constexpr size_t kDaysAhead = 2;

  Pool& db_;
  int64_t after_;          // the next page starts after this time
  bool ended_ = false;     // the last page was not full: no page follows
  int64_t uploadsTo_ = 0;  // uploads before this time are being read
  std::deque<std::shared_future<UploadDay>> reading_;  // the latest days asked for, oldest first
  LocalDays days_;
};

// Checks the heartbeats of pages.
class PageChecker {
 public:
  Page operator()(PageRows rows) {
    Page page{{}, std::move(rows.uploads)};
    page.readings.reserve(rows.rows.rows.size());
    for (const Row& row : rows.rows.rows) read(row, page.readings);
    return page;
  }

 private:
  // Checks a heartbeat and keeps it for the page.
  void read(const Row& row, std::vector<Reading>& readings) {
    Reading x;
    x.skavid = integer(row, kSkavid);
    x.created = integer(row, kUpdated);
    trait t = NetaDeviceTrait();
    try {
      t.prop.decode(std::string_view(text(row, kProps)));
    } catch (const std::exception& e) {
      // Stopping here would stop every later run at this row; later rows must still come in.
      logger::Log("heartbeat of device {{skavid}} at {{created}} skipped: {{error}}", "skavid",
                  text(row, kSkavid), "created", x.created, "network", text(row, kNetwork), "error",
                  std::string(e.what()));
      return;
    }
    x.type = t.valueAs<std::string>("type");
    if (x.type.empty() || t.prop.size() < 5 || text(row, kSerial).empty()) return;
    x.uploadChannel = t.valueAs<std::string>("uploadChannel");
    x.habitatSerial = habitatSerial(t.valueAs<std::string>("habitat"));
    static constexpr std::pair<int64_t Reading::*, const char*> kNumbers[] = {
        {&Reading::parent, "parent"},     {&Reading::nbNoise, "nbNoise"},
        {&Reading::nbRssi, "lastNbRssi"}, {&Reading::nbSnr, "lastNbSnr"},
        {&Reading::wbNoise, "wbNoise"},   {&Reading::videoNum, "videoNum"},
        {&Reading::photoNum, "photoNum"}, {&Reading::diskCap, "diskCap"},
        {&Reading::diskUsed, "diskUsed"}, {&Reading::power, "power"},
        {&Reading::queueLen, "queueLen"}, {&Reading::voltage, "voltage"}};
    for (auto [field, key] : kNumbers) x.*field = t.valueAs<int64_t>(key);
    x.date = days_.text(x.created);
    x.day = days_.number(x.created);
    x.network = text(row, kNetwork);
    x.name = text(row, kName);
    x.usersn = text(row, kUsersn);
    x.serial = text(row, kSerial);
    x.freeDisk = integer(row, kFreeDisk);
    x.errSd = integer(row, kErrSd);
    const Prop& p = t.prop;
    x.extra = Extra{numberOf<int64_t>(p, "rtcTime"),    numberOf<int64_t>(p, "rebootCount"),
                    numberOf<int64_t>(p, "scState"),    numberOf<int64_t>(p, "scTime"),
                    numberOf<int64_t>(p, "install_tx"), numberOf<double>(p, "latitude"),
                    numberOf<double>(p, "longitude"),   std::nullopt};
    if (x.extra.rtcTime) x.extra.rtcAt = x.created;
    readings.push_back(std::move(x));
  }

  LocalDays days_;
};

// One collection run: the state that lives until the run ends.
//
// Pages, read ahead on a thread of their own, are folded into day rows in memory and written
// in batches of whole pages, each batch in one transaction, so a row takes many heartbeats per
// write. When a batch is written, every heartbeat up to its last time is in, and the newest
// `updated` of the rows (the watermark) says exactly where to go on. A run starts at the
// watermark itself, for the heartbeats of that millisecond that came in after an earlier run
// had read it; the ones already folded are known by their row's `updated` and passed over.
class HeartbeatRun {
 public:
  HeartbeatRun(Pool& db, CollectorStats* stats) : db_(db), stats_(stats) {}

  // Collects every page; `total` grows with each batch written, so it holds the batches that
  // made it when a later one fails. When its loop is stopped, the run ends after the batch
  // just written.
  void run(int64_t& total) {
    int64_t watermark = 0;
    storage::Scan(storage::Query(db_, "SELECT IFNULL(MAX(updated),0) FROM orvo_heartbeats"),
                  watermark);
    if (stats_) stats_->watermark.store(watermark, std::memory_order_relaxed);
    // Every stored row is of the local day of its `updated`, at most the watermark, in the zone
    // of its writer: two days more cover any zone.
    newestStoredDay_ = DayText(watermark + 2 * kDayMs);
    // Reading pages, checking them and folding them overlap, each on a thread of its own.
    ReadAhead<PageRows> read(kPagesAhead, PageReader(db_, watermark - 1));
    ReadAhead<Page> pages(kPagesAhead, [&read, check = PageChecker()]() mutable {
      std::optional<PageRows> rows = read.Next();
      return rows ? std::optional(check(std::move(*rows))) : std::nullopt;
    });
    while (std::optional<Page> page = pages.Next()) {
      uploads_.add(std::move(page->uploads));
      for (Reading& x : page->readings) take(std::move(x));
      foldPage();
      if (rows_.size() >= kBatchRows) {
        total += writeBatch();
        if (ThisLoopStopToken().stop_requested()) return;  // the watermark says where to go on
      }
    }
    total += writeBatch();
  }

 private:
  // Day rows held before they are written: a day of a large platform, so that a row takes
  // most of its day's heartbeats before it is written.
  static constexpr size_t kBatchRows = 20000;
  // Pages read ahead of the fold: enough to cover the write of a batch.
  static constexpr size_t kPagesAhead = 32;

  // A device id and day (YYYYMMDD).
  using DayKey = std::pair<int64_t, int32_t>;
  struct DayKeyHash {
    size_t operator()(const DayKey& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.first) * 1000003u ^
                                   static_cast<uint32_t>(k.second));
    }
  };

  // The batch's row of one device and day.
  struct DayRow {
    int64_t deviceId = 0;
    int64_t skavid = 0;
    std::string date;
    int32_t day = 0;      // date as a number
    int64_t stored = 0;   // `updated` of the stored row; 0 without one
    int64_t updated = 0;  // 0 while no heartbeat of the batch went in
    a2Heartbeats props;
    // The batch's other readings, the time of the last heartbeat that carried one (0: none)
    // and the first reboot count it saw.
    Extra extra;
    int64_t extraAt = 0;
    std::optional<int64_t> rebootFirst;
  };

  // Keeps a heartbeat for the page and brings its device up to date in memory.
  void take(Reading&& x) {
    device& d = devices_.at(x.skavid);
    x.dev = &d;
    if (d.Type.empty()) {  // first seen in this run
      d.Network = x.network;
      d.Type = x.type;
      d.Gen = 2;
    }
    d.Parent = x.parent;
    d.Updated = model::TimeMs(std::chrono::milliseconds(x.created));
    std::string usersn;
    if (model::isStation(d.Type)) {
      d.Category = "station";
      usersn = x.name;
    } else {
      d.Category = "camera";
      usersn = x.usersn;
      if (usersn.empty()) usersn = x.habitatSerial;
    }
    // An empty serial number never clears the stored one.
    if (!usersn.empty()) d.UserSN = usersn;
    readings_.push_back(std::move(x));
  }

  // Folds a heartbeat into its device's row of the day, unless the stored row has it already.
  void fold(const Reading& x,
            std::map<std::pair<int64_t, std::string>, storage::StoredDay<a2Heartbeats>>& stored) {
    device& d = *x.dev;
    auto [at, fresh] = index_.try_emplace({d.ID, x.day}, rows_.size());
    if (fresh) {
      DayRow& row = rows_.emplace_back(DayRow{d.ID, x.skavid, x.date, x.day, 0, 0, {}, {}, 0, {}});
      if (auto s = stored.find({d.ID, x.date}); s != stored.end()) {
        row.stored = s->second.updated;
        row.props = std::move(s->second.props);
      }
    }
    DayRow& row = rows_[at->second];
    if (x.created <= row.stored) return;
    devices_.touch(d);
    ++folded_;
    row.updated = x.created;
    if (first_ == 0) first_ = x.created;
    last_ = x.created;
    if (x.extra.Any()) {
      row.extra.Merge(x.extra);
      row.extraAt = x.created;
      if (!row.rebootFirst) row.rebootFirst = x.extra.rebootCount;
    }
    a2Heartbeats& p = row.props;
    p.upload_via = x.uploadChannel;
    p.serial = x.serial;
    p.nb_noise = x.nbNoise;
    p.nb_rssi = x.nbRssi;
    p.nb_snr = x.nbSnr;
    p.wb_noise = x.wbNoise;
    p.parent = d.Parent;
    if (d.Category == "camera") {
      p.video_num = x.videoNum;
      p.photo_num = x.photoNum;
      p.disk_cap = x.diskCap;
      p.disk_used = x.diskUsed;
      p.err_sd = x.errSd > 0;
      // Readings arrive oldest first, so none comes before the day's close.
      p.power.Add(x.created / 1000, static_cast<float>(x.power));
    } else {
      p.free_disk = x.freeDisk;
      p.queue_len = x.queueLen;
      p.voltage.Add(x.created / 1000, static_cast<float>(x.voltage));
    }
  }

  // Sets the upload counts of the batch's rows that took a heartbeat; a type without uploads
  // keeps the stored count.
  void setUploadCounts() {
    if (first_ == 0) return;
    uploads_.cover(db_, first_, last_);
    for (DayRow& row : rows_) {
      if (row.updated == 0) continue;
      const UploadCount* c = uploads_.find(row.skavid, row.day);
      if (c == nullptr) continue;
      a2Heartbeats& p = row.props;
      int64_t* fields[] = {&p.up24_iot, &p.up24_log, &p.up24_photo, &p.up24_video,
                           &p.up24_thumbnail};
      for (size_t i = 0; i < c->size(); ++i) {
        if ((*c)[i] > 0) *fields[i] = (*c)[i];
      }
    }
  }

  // Finds or creates the page's devices and reads the stored rows of its new devices and days,
  // in the batch's transaction, and folds the page's heartbeats in.
  void foldPage() {
    if (!tx_) tx_.emplace(storage::Begin(db_));
    devices_.resolve(*tx_);
    std::vector<std::pair<int64_t, std::string>> keys;  // of rows that may be stored
    for (const Reading& x : readings_) {
      const int64_t id = x.dev->ID;
      if (x.date <= newestStoredDay_ && !index_.contains({id, x.day}))
        keys.emplace_back(id, x.date);
    }
    auto stored = storage::findHeartbeatRows<a2Heartbeats>(*tx_, keys);
    for (const Reading& x : readings_) fold(x, stored);
    readings_.clear();
  }

  // Writes the batch's devices and the rows that took a heartbeat, and commits. Returns the
  // rows' affected-row count.
  int64_t writeBatch() {
    if (!tx_) return 0;
    setUploadCounts();
    devices_.write(*tx_);
    std::erase_if(rows_, [](const DayRow& row) { return row.updated == 0; });
    const int64_t affected = storage::ExecRows(
        *tx_, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated)", 4, rows_.size(),
        [&](size_t i, std::vector<storage::Value>& args) {
          const DayRow& row = rows_[i];
          args.insert(args.end(), {row.deviceId, PropsText(row.props), row.date, row.updated});
        });
    writeExtras();
    tx_->Commit();
    tx_.reset();
    if (stats_) {
      stats_->heartbeats.fetch_add(folded_, std::memory_order_relaxed);
      stats_->rows.fetch_add(rows_.size(), std::memory_order_relaxed);
    }
    folded_ = 0;
    // The rows just written are stored rows for the batches that follow. Those of the newest
    // day, the only ones later pages can reach, go on as they are in memory: read back, a day
    // whose first reading came at local midnight would look empty and lose that reading.
    const std::string newest = last_ != 0 ? days_.text(last_) : std::string();
    if (!newest.empty()) newestStoredDay_ = std::max(newestStoredDay_, newest);
    std::erase_if(rows_, [&](const DayRow& row) { return row.date != newest; });
    index_.clear();
    for (size_t i = 0; i < rows_.size(); ++i) {
      DayRow& row = rows_[i];
      row.stored = row.updated;
      row.updated = 0;
      row.extra = {};
      row.extraAt = 0;
      row.rebootFirst.reset();
      index_.emplace(DayKey{row.deviceId, row.day}, i);
    }
    first_ = last_ = 0;
    return affected;
  }

  // Upserts the other readings of the batch's rows into orvo_readings, in one statement: a
  // reading the batch did not see keeps its stored value, and so does the day's first reboot
  // count.
  void writeExtras() {
    std::vector<const DayRow*> with;
    for (const DayRow& row : rows_)
      if (row.extraAt != 0) with.push_back(&row);
    auto opt = [](const auto& v) { return v ? storage::Value(*v) : storage::Value(); };
    storage::ExecRows(
        *tx_,
        "INSERT INTO orvo_readings (device_id,date,updated,rtc_time,rtc_at,reboot_first,"
        "reboot_count,latitude,longitude,sc_state,sc_time,install_tx)",
        12, with.size(),
        [&](size_t i, std::vector<storage::Value>& args) {
          const DayRow& r = *with[i];
          const Extra& e = r.extra;
          args.insert(args.end(),
                      {r.deviceId, r.date, r.extraAt, opt(e.rtcTime), opt(e.rtcAt),
                       opt(r.rebootFirst), opt(e.rebootCount), opt(e.latitude), opt(e.longitude),
                       opt(e.scState), opt(e.scTime), opt(e.installTx)});
        },
        " ON DUPLICATE KEY UPDATE rtc_time=IFNULL(VALUES(rtc_time),rtc_time),"
        "rtc_at=IFNULL(VALUES(rtc_at),rtc_at),"
        "reboot_first=IFNULL(reboot_first,VALUES(reboot_first)),"
        "reboot_count=IFNULL(VALUES(reboot_count),reboot_count),"
        "latitude=IFNULL(VALUES(latitude),latitude),longitude=IFNULL(VALUES(longitude),longitude),"
        "sc_state=IFNULL(VALUES(sc_state),sc_state),sc_time=IFNULL(VALUES(sc_time),sc_time),"
        "install_tx=IFNULL(VALUES(install_tx),install_tx),updated=GREATEST(updated,"
        "VALUES(updated))");
  }

  Pool& db_;
  CollectorStats* const stats_;  // null: nothing counted
  int64_t folded_ = 0;           // heartbeats folded into the batch's rows
  std::string newestStoredDay_;  // no stored row is of a later day (YYYYMMDD)
  LocalDays days_;
  UploadCounts uploads_;
  int64_t first_ = 0, last_ = 0;   // the batch's first and last heartbeat folded; 0 before any
  storage::DeviceRows devices_;    // by platform identifier, for the run
  std::optional<storage::Tx> tx_;  // the batch's, from its first page to its write
  std::vector<Reading> readings_;  // the page's heartbeats
  std::vector<DayRow> rows_;       // the batch's rows, in order of first heartbeat
  std::unordered_map<DayKey, size_t, DayKeyHash> index_;  // to rows_
};

}  // namespace

std::string PropsText(const a2Heartbeats& p) {
  std::string out;
  out.reserve(480);
  char sep = '{';
  model::ForEachProp(p, model::kA2Props, [&](const char* key, const auto& v) {
    using T = std::decay_t<decltype(v)>;
    out += sep;
    out += '"';
    out += key;
    out += "\":";
    sep = ',';
    if constexpr (std::is_same_v<T, std::string>) {
      appendJsonString(out, v);
    } else if constexpr (std::is_same_v<T, model::Daily>) {
      out += '"';
      out += v.Base64();
      out += '"';
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else {
      out += std::to_string(v);
    }
  });
  out += '}';
  return out;
}

int64_t fetchHeartbeats(Pool& db, CollectorStats* stats) {
  int64_t total = 0;
  // A run resumes from the watermark, so a refused or cut one is simply run again.
  Catch([&] {
    storage::Retrying(db, "a2 heartbeat run", [&] { HeartbeatRun(db, stats).run(total); });
  });
  return total;
}

void fetchNetworks(Pool& db) {
  std::vector<Record> networks =
      storage::FetchRows(storage::Query(db,
                                        "SELECT DISTINCT network AS name,title FROM device,network "
                                        "WHERE network.name=device.network"));
  storage::InTx(db, "a2 networks", [&](storage::Tx& tx) {
    for (const Record& n : networks) storage::saveNetwork(tx, n.Str("name"), n.Str("title"), 0);
    storage::Exec(tx, "DELETE FROM orvo_networks WHERE updated<?", NowMs() - kYearMs);
  });
}

void calcFileSizeByType(Pool& db) {
  std::vector<std::string> types = {"iot", "photo", "thumbnail", "video", "log"};
  storage::FetchRow(
      storage::Query(db,
                     "SELECT DISTINCT JSON_UNQUOTE(JSON_EXTRACT(props,'$.data_type')) AS type "
                     "FROM (SELECT props FROM recvlog ORDER BY received DESC LIMIT 1000) r"),
      [&](Record& r) {
        std::string type = r.Str("type");
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        return true;
      });
  const int64_t now = NowMs();
  storage::InTx(db, "a2 file sizes", [&](storage::Tx& tx) {
    for (const std::string& type : types) {
      double average = 0;
      storage::Scan(storage::Query(tx,
                                   "SELECT IFNULL(AVG(size),0) FROM (SELECT size FROM recvlog "
                                   "WHERE JSON_UNQUOTE(JSON_EXTRACT(props,'$.data_type'))=? "
                                   "ORDER BY received DESC LIMIT 1000) r",
                                   type),
                    average);
      storage::Exec(tx, "REPLACE INTO orvo_params (name,value, updated) VALUES (?,?,?)",
                    "size." + type, FormatFloat(average), now);
    }
  });
}

void startA2Processor(Background& loops, storage::DB db, CollectorBoard& board,
                      const LoopTiming& timing) {
  auto stats = board.Add(std::make_shared<CollectorStats>("a2", "heartbeats", db.get()));
  loops.Start("a2 heartbeats", 0ms, [db, timing, stats] {
    if (!storage::checkDB(*db)) return milliseconds(0);  // stopped
    return fetchHeartbeats(*db, stats.get()) > 0 ? timing.busy : timing.idle;
  });
  loops.Start("a2 networks", timing.networks, [db] {
    Catch([&] {
      if (storage::checkDB(*db)) fetchNetworks(*db);
    });
    return milliseconds(2220s);
  });
  loops.Start("a2 file sizes", timing.params, [db] {
    Catch([&] {
      if (storage::checkDB(*db)) calcFileSizeByType(*db);
    });
    return milliseconds(39600s);
  });
}

}  // namespace orvo::collection
