#include "collection/a2_collector.h"

#include <algorithm>
#include <chrono>
#include <exception>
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

// Uploads per platform day from `since` (milliseconds) on, grouped by device and data type.
// The bound is inclusive so that an upload at exactly local midnight counts for its day.
const std::string_view kUploadCounts =
    "SELECT skavid,data_type,COUNT(*) AS cnt,date FROM (SELECT "
    "JSON_UNQUOTE(JSON_EXTRACT(props,'$.skavid')) AS skavid, "
    "JSON_UNQUOTE(JSON_EXTRACT(props,'$.data_type')) AS data_type,"
    "DATE_FORMAT( FROM_UNIXTIME(received/1000),'%Y%m%d') AS date FROM recvlog "
    "WHERE received>=?) r GROUP BY skavid,data_type, date";

}  // namespace a2_sql

namespace {

using namespace std::chrono_literals;

constexpr int64_t kYearMs = 365LL * 86400 * 1000;

// The second part of a habitat code "<area>-<number>[-...]"; empty without a hyphen.
std::string habitatSerial(std::string_view habitat) {
  size_t dash = habitat.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view rest = habitat.substr(dash + 1);
  return std::string(rest.substr(0, rest.find('-')));
}

// Upload counts keyed by "<skavid>@<YYYYMMDD>", each a map from data type to count.
using UploadCounts = std::unordered_map<std::string, std::map<std::string, int64_t, std::less<>>>;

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
  explicit HeartbeatRun(Pool& db) : db_(db) {}

  // Collects every page; `total` grows with each batch written, so it holds the batches that
  // made it when a later one fails. When its loop is stopped, the run ends after the batch
  // just written.
  void run(int64_t& total) {
    int64_t watermark = 0;
    storage::Scan(storage::Query(db_, "SELECT IFNULL(MAX(updated),0) FROM orvo_heartbeats"),
                  watermark);
    loadUploadCounts(watermark < 1 ? 0 : LocalMidnight(watermark / 1000) * 1000);
    for (int64_t after = watermark - 1;;) {
      int64_t count = 0, last = 0;
      storage::Scan(storage::Query(db_, a2_sql::kPageEnd, after, a2_sql::kPageSize), count, last);
      if (count == 0) break;
      storage::FetchRow(storage::Query(db_, a2_sql::kHeartbeatPage, after, last), [&](Record& r) {
        read(r);
        return true;
      });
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

  // A heartbeat that passed the checks, in page order.
  struct Reading {
    int64_t skavid = 0;
    int64_t created = 0;
    std::string date;
    trait t;
    Record r;
  };

  // The batch's row of one device and day.
  struct DayRow {
    int64_t deviceId = 0;
    std::string date;
    int64_t stored = 0;   // `updated` of the stored row; 0 without one
    int64_t updated = 0;  // 0 while no heartbeat of the batch went in
    a2Heartbeats props;
  };

  void loadUploadCounts(int64_t sinceMs) {
    storage::FetchRow(storage::Query(db_, a2_sql::kUploadCounts, sinceMs), [&](Record& r) {
      counts_[r.Str("skavid") + "@" + r.Str("date")][r.Str("data_type")] = r.Int("cnt");
      return true;
    });
  }

  // Checks a heartbeat, keeps it for the page and brings its device up to date in memory.
  void read(Record& r) {
    Reading x{r.Int("skavid"), r.Int("updated"), {}, NetaDeviceTrait(), {}};
    try {
      x.t.prop.decode(std::string_view(r.Str("props")));
    } catch (const std::exception& e) {
      // Stopping here would stop every later run at this row; later rows must still come in.
      logger::Log("heartbeat of device {{skavid}} at {{created}} skipped: {{error}}", "skavid",
                  r.Str("skavid"), "created", x.created, "network", r.Str("network"), "error",
                  std::string(e.what()));
      return;
    }
    const std::string type = x.t.valueAs<std::string>("type");
    if (type.empty() || x.t.prop.size() < 5 || r.Str("serial").empty()) return;
    x.date = DayText(x.created);

    device& d = devices_.at(x.skavid);
    if (d.Type.empty()) {  // first seen in this run
      d.Network = r.Str("network");
      d.Type = type;
      d.Gen = 2;
    }
    d.Parent = x.t.valueAs<int64_t>("parent");
    d.Updated = model::TimeMs(std::chrono::milliseconds(x.created));
    std::string usersn;
    if (model::isStation(d.Type)) {
      d.Category = "station";
      usersn = r.Str("name");
    } else {
      d.Category = "camera";
      usersn = r.Str("usersn");
      if (usersn.empty()) usersn = habitatSerial(x.t.valueAs<std::string>("habitat"));
    }
    // An empty serial number never clears the stored one.
    if (!usersn.empty()) d.UserSN = usersn;
    x.r = std::move(r);
    readings_.push_back(std::move(x));
  }

  // Folds a heartbeat into its device's row of the day, unless the stored row has it already.
  void fold(const Reading& x,
            std::map<std::pair<int64_t, std::string>, storage::StoredDay<a2Heartbeats>>& stored) {
    device& d = devices_.at(x.skavid);
    auto [at, fresh] = index_.try_emplace({d.ID, x.date}, rows_.size());
    if (fresh) {
      DayRow& row = rows_.emplace_back(DayRow{d.ID, x.date});
      if (auto s = stored.find({d.ID, x.date}); s != stored.end()) {
        row.stored = s->second.updated;
        row.props = std::move(s->second.props);
      }
    }
    DayRow& row = rows_[at->second];
    if (x.created <= row.stored) return;
    devices_.touch(d);
    row.updated = x.created;
    const trait& t = x.t;
    a2Heartbeats& p = row.props;
    p.upload_via = t.valueAs<std::string>("uploadChannel");
    p.serial = x.r.Str("serial");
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
      p.err_sd = x.r.Int("err_sd") > 0;
      // Readings arrive oldest first, so none comes before the day's close.
      p.power.Add(x.created / 1000, static_cast<float>(t.valueAs<int64_t>("power")));
    } else {
      p.free_disk = x.r.Int("freeDisk");
      p.queue_len = t.valueAs<int64_t>("queueLen");
      p.voltage.Add(x.created / 1000, static_cast<float>(t.valueAs<int64_t>("voltage")));
    }
    if (auto c = counts_.find(std::to_string(x.skavid) + "@" + x.date); c != counts_.end()) {
      for (auto [type_name, field] : {std::pair{"iot", &p.up24_iot},
                                      {"log", &p.up24_log},
                                      {"photo", &p.up24_photo},
                                      {"video", &p.up24_video},
                                      {"thumbnail", &p.up24_thumbnail}}) {
        if (auto n = c->second.find(type_name); n != c->second.end()) *field = n->second;
      }
    }
  }

  // Finds or creates the page's devices and reads the stored rows of its new devices and days,
  // in the batch's transaction, and folds the page's heartbeats in.
  void foldPage() {
    if (!tx_) tx_.emplace(storage::Begin(db_));
    devices_.resolve(*tx_);
    std::vector<std::pair<int64_t, std::string>> keys;
    for (const Reading& x : readings_) {
      std::pair<int64_t, std::string> key{devices_.at(x.skavid).ID, x.date};
      if (!index_.contains(key)) keys.push_back(std::move(key));
    }
    auto stored = storage::findHeartbeatRows<a2Heartbeats>(*tx_, keys);
    for (const Reading& x : readings_) fold(x, stored);
    readings_.clear();
  }

  // Writes the batch's devices and the rows that took a heartbeat, and commits. Returns the
  // rows' affected-row count.
  int64_t writeBatch() {
    if (!tx_) return 0;
    devices_.write(*tx_);
    std::erase_if(rows_, [](const DayRow& row) { return row.updated == 0; });
    const int64_t affected = storage::ExecRows(
        *tx_, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated)", 4, rows_.size(),
        [&](size_t i, std::vector<storage::Value>& args) {
          const DayRow& row = rows_[i];
          nlohmann::ordered_json props = row.props;
          args.insert(
              args.end(),
              {row.deviceId, props.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
               row.date, row.updated});
        });
    tx_->Commit();
    tx_.reset();
    rows_.clear();
    index_.clear();
    return affected;
  }

  Pool& db_;
  UploadCounts counts_;
  storage::DeviceRows devices_;    // by platform identifier, for the run
  std::optional<storage::Tx> tx_;  // the batch's, from its first page to its write
  std::vector<Reading> readings_;  // the page's heartbeats
  std::vector<DayRow> rows_;       // the batch's rows, in order of first heartbeat
  std::map<std::pair<int64_t, std::string>, size_t> index_;  // (device id, date) to rows_
};

}  // namespace

int64_t fetchHeartbeats(Pool& db) {
  int64_t total = 0;
  Catch([&] { HeartbeatRun(db).run(total); });
  return total;
}

void fetchNetworks(Pool& db) {
  std::vector<Record> networks =
      storage::FetchRows(storage::Query(db,
                                        "SELECT DISTINCT network AS name,title FROM device,network "
                                        "WHERE network.name=device.network"));
  storage::Tx tx = storage::Begin(db);
  for (const Record& n : networks) storage::saveNetwork(tx, n.Str("name"), n.Str("title"), 0);
  storage::Exec(tx, "DELETE FROM orvo_networks WHERE updated<?", NowMs() - kYearMs);
  tx.Commit();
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
  storage::Tx tx = storage::Begin(db);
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
  tx.Commit();
}

void startA2Processor(storage::DB db, const LoopTiming& timing) {
  StartBackground("a2 heartbeats", 0ms, [db, timing] {
    if (!storage::checkDB(*db)) return milliseconds(0);  // stopped
    return fetchHeartbeats(*db) > 0 ? timing.busy : timing.idle;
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
