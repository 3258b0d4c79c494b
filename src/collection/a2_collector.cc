#include "collection/a2_collector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/traits.h"
#include "core/failure.h"
#include "core/localtime.h"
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

// The uploads of a span of time (from, before): device, data type and time of each.
constexpr std::string_view kUploads =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.skavid')) AS skavid,"
    "JSON_UNQUOTE(JSON_EXTRACT(props,'$.data_type')) AS data_type,received FROM recvlog "
    "WHERE received>=? AND received<?";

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

// The platform's uploads by device and local day, counted here as they are read: the day of an
// upload is the process's local day of its `received`, whatever the zone of the database
// session. Whole days are read as the batches reach them, each once per run and an hour at a
// time, and days behind the batches are dropped: a run over a long backlog holds the counts of
// a few days only.
class UploadCounts {
 public:
  // Counts per data type, by kUploadTypes; 0 for a type without uploads.
  using Day = std::array<int64_t, std::size(kUploadTypes)>;

  // Makes the counts of the local days from that of `firstMs` to that of `lastMs` available,
  // reading the days not read yet, and drops those of earlier days.
  void cover(Pool& db, int64_t firstMs, int64_t lastMs) {
    std::erase_if(counts_, [&, first = days_.number(firstMs)](const auto& c) {
      return c.first.second < first;
    });
    const int64_t to = days_.end(lastMs);
    for (int64_t from = std::max(days_.start(firstMs), readTo_); from < to; from += kSlice) {
      // Many rows: read by column (skavid, data_type, received), without a record each.
      const storage::Rows rows = storage::Query(db, kUploads, from, std::min(from + kSlice, to));
      for (const auto& row : rows.rows) {
        if (!row[0] || !row[1] || !row[2]) continue;
        const std::optional<int64_t> skavid = identifier(*row[0]);
        const auto type = std::find(std::begin(kUploadTypes), std::end(kUploadTypes), *row[1]);
        int64_t received = 0;
        if (skavid && type != std::end(kUploadTypes) &&
            std::from_chars(row[2]->data(), row[2]->data() + row[2]->size(), received).ec ==
                std::errc()) {
          ++counts_[{*skavid, days_.number(received)}][type - std::begin(kUploadTypes)];
        }
      }
    }
    readTo_ = std::max(readTo_, to);
  }

  // The counts of device `skavid` on day `day` (YYYYMMDD); null without uploads.
  const Day* find(int64_t skavid, int32_t day) const {
    auto it = counts_.find({skavid, day});
    return it == counts_.end() ? nullptr : &it->second;
  }

 private:
  // The span of uploads read with one statement, so that the rows a statement gives stay few
  // (an hour of a large platform: some ten thousand).
  static constexpr int64_t kSlice = 3600 * 1000;

  LocalDays days_;
  int64_t readTo_ = 0;  // every day before is read
  struct KeyHash {
    size_t operator()(const std::pair<int64_t, int32_t>& k) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(k.first) * 1000003u ^
                                   static_cast<uint32_t>(k.second));
    }
  };
  std::unordered_map<std::pair<int64_t, int32_t>, Day, KeyHash> counts_;  // by (skavid, day)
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

// One collection run: the state that lives until the run ends.
//
// Pages are cut by time, never inside a run of equal `created` values: a page takes the next
// 1000 heartbeats and every further one of the last one's millisecond. Pages are folded into
// day rows in memory and written in batches of whole pages, each batch in one transaction, so
// a row takes many heartbeats per write. When a batch is written, every heartbeat up to its
// last time is in, and the newest `updated` of the rows (the watermark) says exactly where to
// go on. A run starts at the watermark itself, for the heartbeats of that millisecond that
// came in after an earlier run had read it; the ones already folded are known by their row's
// `updated` and passed over.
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
    for (int64_t after = watermark - 1;;) {
      int64_t count = 0, last = 0;
      storage::Scan(storage::Query(db_, a2_sql::kPageEnd, after, a2_sql::kPageSize), count, last);
      if (count == 0) break;
      for (const auto& row : storage::Query(db_, a2_sql::kHeartbeatPage, after, last).rows) {
        read(row);
      }
      foldPage();
      if (count < a2_sql::kPageSize) break;
      if (rows_.size() >= kBatchRows) {
        total += writeBatch();
        if (ThisLoopStopToken().stop_requested()) return;  // the watermark says where to go on
      }
      after = last;
    }
    total += writeBatch();
  }

 private:
  // Day rows held before they are written: a day of a large platform, so that a row takes
  // most of its day's heartbeats before it is written.
  static constexpr size_t kBatchRows = 20000;

  // A heartbeat that passed the checks, in page order, with the device columns the row takes.
  struct Reading {
    int64_t skavid = 0;
    int64_t created = 0;
    std::string date;
    trait t;
    std::string serial;
    int64_t freeDisk = 0, errSd = 0;
  };

  // The columns of kHeartbeatPage, in its order; a page's rows are read by position.
  enum Column { kNetwork, kSkavid, kProps, kUpdated, kName, kUsersn, kFreeDisk, kSerial, kErrSd };
  using Row = std::vector<std::optional<std::string>>;

  static const std::string& text(const Row& row, Column c) {
    static const std::string kNull;
    return row[c] ? *row[c] : kNull;
  }
  // The column as an integer as `Record::Int` reads it: 0 for NULL or no number.
  static int64_t integer(const Row& row, Column c) {
    std::string_view s = text(row, c);
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    int64_t v = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
    return err == std::errc() && end == s.data() + s.size() ? v : 0;
  }

  // The batch's row of one device and day.
  struct DayRow {
    int64_t deviceId = 0;
    int64_t skavid = 0;
    std::string date;
    int64_t stored = 0;   // `updated` of the stored row; 0 without one
    int64_t updated = 0;  // 0 while no heartbeat of the batch went in
    a2Heartbeats props;
  };

  // Checks a heartbeat, keeps it for the page and brings its device up to date in memory.
  void read(const Row& row) {
    Reading x{integer(row, kSkavid), integer(row, kUpdated), {},
              NetaDeviceTrait(),     text(row, kSerial),     integer(row, kFreeDisk),
              integer(row, kErrSd)};
    try {
      x.t.prop.decode(std::string_view(text(row, kProps)));
    } catch (const std::exception& e) {
      // Stopping here would stop every later run at this row; later rows must still come in.
      logger::Log("heartbeat of device {{skavid}} at {{created}} skipped: {{error}}", "skavid",
                  text(row, kSkavid), "created", x.created, "network", text(row, kNetwork), "error",
                  std::string(e.what()));
      return;
    }
    const std::string type = x.t.valueAs<std::string>("type");
    if (type.empty() || x.t.prop.size() < 5 || x.serial.empty()) return;
    x.date = days_.text(x.created);

    device& d = devices_.at(x.skavid);
    if (d.Type.empty()) {  // first seen in this run
      d.Network = text(row, kNetwork);
      d.Type = type;
      d.Gen = 2;
    }
    d.Parent = x.t.valueAs<int64_t>("parent");
    d.Updated = model::TimeMs(std::chrono::milliseconds(x.created));
    std::string usersn;
    if (model::isStation(d.Type)) {
      d.Category = "station";
      usersn = text(row, kName);
    } else {
      d.Category = "camera";
      usersn = text(row, kUsersn);
      if (usersn.empty()) usersn = habitatSerial(x.t.valueAs<std::string>("habitat"));
    }
    // An empty serial number never clears the stored one.
    if (!usersn.empty()) d.UserSN = usersn;
    readings_.push_back(std::move(x));
  }

  // Folds a heartbeat into its device's row of the day, unless the stored row has it already.
  void fold(const Reading& x,
            std::map<std::pair<int64_t, std::string>, storage::StoredDay<a2Heartbeats>>& stored) {
    device& d = devices_.at(x.skavid);
    auto [at, fresh] = index_.try_emplace({d.ID, x.date}, rows_.size());
    if (fresh) {
      DayRow& row = rows_.emplace_back(DayRow{d.ID, x.skavid, x.date});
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
    const trait& t = x.t;
    a2Heartbeats& p = row.props;
    p.upload_via = t.valueAs<std::string>("uploadChannel");
    p.serial = x.serial;
    p.nb_noise = t.valueAs<int64_t>("nbNoise");
    p.nb_rssi = t.valueAs<int64_t>("lastNbRssi");
    p.nb_snr = t.valueAs<int64_t>("lastNbSnr");
    p.wb_noise = t.valueAs<int64_t>("wbNoise");
    p.parent = d.Parent;
    if (d.Category == "camera") {
      p.video_num = t.valueAs<int64_t>("videoNum");
      p.photo_num = t.valueAs<int64_t>("photoNum");
      p.disk_cap = t.valueAs<int64_t>("diskCap");
      p.disk_used = t.valueAs<int64_t>("diskUsed");
      p.err_sd = x.errSd > 0;
      // Readings arrive oldest first, so none comes before the day's close.
      p.power.Add(x.created / 1000, static_cast<float>(t.valueAs<int64_t>("power")));
    } else {
      p.free_disk = x.freeDisk;
      p.queue_len = t.valueAs<int64_t>("queueLen");
      p.voltage.Add(x.created / 1000, static_cast<float>(t.valueAs<int64_t>("voltage")));
    }
  }

  // Sets the upload counts of the batch's rows that took a heartbeat; a type without uploads
  // keeps the stored count.
  void countUploads() {
    if (first_ == 0) return;
    uploads_.cover(db_, first_, last_);
    for (DayRow& row : rows_) {
      if (row.updated == 0) continue;
      const UploadCounts::Day* c = uploads_.find(row.skavid, days_.number(row.updated));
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
      std::pair<int64_t, std::string> key{devices_.at(x.skavid).ID, x.date};
      if (x.date <= newestStoredDay_ && !index_.contains(key)) keys.push_back(std::move(key));
    }
    auto stored = storage::findHeartbeatRows<a2Heartbeats>(*tx_, keys);
    for (const Reading& x : readings_) fold(x, stored);
    readings_.clear();
  }

  // Writes the batch's devices and the rows that took a heartbeat, and commits. Returns the
  // rows' affected-row count.
  int64_t writeBatch() {
    if (!tx_) return 0;
    countUploads();
    devices_.write(*tx_);
    std::erase_if(rows_, [](const DayRow& row) { return row.updated == 0; });
    const int64_t affected = storage::ExecRows(
        *tx_, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated)", 4, rows_.size(),
        [&](size_t i, std::vector<storage::Value>& args) {
          const DayRow& row = rows_[i];
          args.insert(args.end(), {row.deviceId, PropsText(row.props), row.date, row.updated});
        });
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
      index_.emplace(std::pair{row.deviceId, row.date}, i);
    }
    first_ = last_ = 0;
    return affected;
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
  std::map<std::pair<int64_t, std::string>, size_t> index_;  // (device id, date) to rows_
};

}  // namespace

std::string PropsText(const a2Heartbeats& p) {
  std::string out;
  out.reserve(480);
  auto number = [&](const char* key, int64_t v) {
    out += key;
    out += std::to_string(v);
  };
  out += "{\"upload_via\":";
  appendJsonString(out, p.upload_via);
  out += ",\"serial\":";
  appendJsonString(out, p.serial);
  out += ",\"voltage\":\"" + p.voltage.Base64() + "\",\"power\":\"" + p.power.Base64() + '"';
  number(",\"up24_photo\":", p.up24_photo);
  number(",\"nb_noise\":", p.nb_noise);
  number(",\"nb_rssi\":", p.nb_rssi);
  number(",\"video_num\":", p.video_num);
  number(",\"up24_thumbnail\":", p.up24_thumbnail);
  number(",\"parent\":", p.parent);
  number(",\"photo_num\":", p.photo_num);
  number(",\"nb_snr\":", p.nb_snr);
  number(",\"wb_noise\":", p.wb_noise);
  number(",\"up24_video\":", p.up24_video);
  number(",\"up24_iot\":", p.up24_iot);
  number(",\"up24_log\":", p.up24_log);
  number(",\"disk_cap\":", p.disk_cap);
  number(",\"disk_used\":", p.disk_used);
  number(",\"free_disk\":", p.free_disk);
  number(",\"queue_len\":", p.queue_len);
  out += p.err_sd ? ",\"err_sd\":true}" : ",\"err_sd\":false}";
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

void startA2Processor(storage::DB db, const LoopTiming& timing) {
  auto stats = NewCollectorStats("a2", "heartbeats", db.get());
  StartBackground("a2 heartbeats", 0ms, [db, timing, stats] {
    if (!storage::checkDB(*db)) return milliseconds(0);  // stopped
    return fetchHeartbeats(*db, stats.get()) > 0 ? timing.busy : timing.idle;
  });
  StartBackground("a2 networks", timing.networks, [db] {
    Catch([&] {
      if (storage::checkDB(*db)) fetchNetworks(*db);
    });
    return milliseconds(2220s);
  });
  StartBackground("a2 file sizes", timing.params, [db] {
    Catch([&] {
      if (storage::checkDB(*db)) calcFileSizeByType(*db);
    });
    return milliseconds(39600s);
  });
}

}  // namespace orvo::collection
