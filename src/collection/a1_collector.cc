#include "collection/a1_collector.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "core/localtime.h"
#include "core/task.h"
#include "logger/logger.h"
#include "storage/store.h"

namespace orvo::collection {

using model::a1Heartbeats;
using model::Daily;
using model::device;
using storage::Pool;
using storage::Record;

void NetLookup::load(Pool& db) {
  std::vector<Record> rows = storage::FetchRows(
      storage::Query(db,
                     "SELECT h.id,r.number FROM auth_hierarchy h,reserve r WHERE r.id=h.idx AND "
                     "h.fqdn LIKE 'reserve.%' UNION SELECT h.id, l.number FROM auth_hierarchy "
                     "h,location l WHERE l.id=h.idx AND h.fqdn LIKE 'location.%'"));
  {
    std::lock_guard lock(mu_);
    for (const Record& r : rows) ids_[r.Str("number")] = r.Str("id");
    loaded_ = true;
  }
  loadedCv_.notify_all();
}

bool NetLookup::waitLoaded(const std::stop_token& stop) const {
  std::unique_lock lock(mu_);
  return loadedCv_.wait(lock, stop, [&] { return loaded_; });
}

void NetLookup::set(const std::string& number, const std::string& id) {
  std::lock_guard lock(mu_);
  ids_[number] = id;
}

std::optional<std::string> NetLookup::find(const std::string& number) const {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(number); it != ids_.end()) return it->second;
  return std::nullopt;
}

int64_t dateOf(int64_t seconds) { return LocalMidnight(seconds); }

namespace {

using namespace std::chrono_literals;

constexpr int64_t kPageSize = 1000;

// How far the next page of one device type's log reaches: the number of entries after a
// second (at most a page) and the second of the last of them. A page takes these entries and
// every further one of that second, so that no page ends inside a second.
constexpr std::string_view kPageEnd =
    "SELECT COUNT(*),IFNULL(MAX(create_ts),0) FROM (SELECT create_ts FROM device_heartbeat_log "
    "WHERE gen=1 AND type=? AND create_ts>? ORDER BY create_ts LIMIT ?) p";

// The station entries of one page, joined with the station and its network, in time order.
// Entries of unknown stations drop out of the join.
constexpr std::string_view kStationPage =
    "SELECT CONCAT('A:nnr.',h.id) AS network,l.* FROM station s,auth_hierarchy h,(SELECT "
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.source')) AS skavid,"
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.station_info.BatVoltage'))/1000 AS voltage,"
    "create_ts FROM device_heartbeat_log WHERE gen=1 AND type=2 AND create_ts>? AND "
    "create_ts<=?) l WHERE (( h.idx=s.reserve_id AND h.fqdn LIKE 'reserve.%') OR ( "
    "h.idx=-s.reserve_id AND h.fqdn LIKE 'location.%')) AND l.skavid=s.station_no "
    "ORDER BY l.create_ts";

// The camera entries of one page, in time order.
constexpr std::string_view kCameraPage =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.cams_info.PhotoNum')) AS photo_num, "
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.cams_info.VideoNum')) AS video_num, "
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.cams_info.PowerLeft')) AS power, "
    "SUBSTRING_INDEX(SUBSTRING_INDEX(JSON_UNQUOTE(JSON_EXTRACT(log_content,"
    "'$.cams_info.HabitatCode')),'-',2),'-',1) AS net, "
    "SUBSTRING_INDEX(SUBSTRING_INDEX(JSON_UNQUOTE(JSON_EXTRACT(log_content,"
    "'$.cams_info.HabitatCode')),'-',2),'-',-1) AS user_sn, create_ts, "
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.cams_info.BsId')) AS parent, "
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.cams_info.DevId')) AS skavid "
    "FROM device_heartbeat_log WHERE gen=1 AND type=1 AND create_ts>? AND create_ts<=? "
    "ORDER BY create_ts";

// Identified files of one day (from and to as YYYY-MM-DD) by habitat code and data type.
constexpr std::string_view kIdentified =
    "SELECT data_type,biotope_no, COUNT(*) AS cnt,date FROM (SELECT SUBSTRING_INDEX( "
    "id,'.',-1) AS data_type,biotope_no,DATE_FORMAT( created,'%Y-%m-%d') AS date FROM "
    "identification WHERE created>=? AND created<? HAVING data_type IN "
    "('jpg','jpeg','png','mp4','avi','mov','mpg')) t GROUP BY biotope_no,date,data_type";

int64_t watermark(storage::Operator& op, std::string_view type) {
  int64_t k = 0;
  storage::Scan(storage::Query(op,
                               "SELECT IFNULL(MAX(t1.updated),0) FROM orvo_heartbeats t1 INNER "
                               "JOIN orvo_devices t2 ON t1.device_id=t2.id WHERE t2.type=?",
                               type),
                k);
  return k;
}

// YYYY-MM-DD of the local day that `seconds` falls on.
std::string isoDay(int64_t seconds) {
  std::string d = DayText(seconds * 1000);
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
}

// The rows of one run, one per device and day, each starting from the stored row and taking
// every entry of the run in turn.
class DayRows {
 public:
  explicit DayRows(storage::Tx& tx) : tx_(tx) {}

  // Reads the stored rows of the (device id, date) pairs that the run has not met yet.
  void load(const std::vector<std::pair<int64_t, std::string>>& keys) {
    std::vector<std::pair<int64_t, std::string>> fresh;
    for (const auto& key : keys) {
      if (index_.try_emplace(key, rows_.size() + fresh.size()).second) fresh.push_back(key);
    }
    auto stored = storage::findHeartbeatRows<a1Heartbeats>(tx_, fresh);
    for (auto& [deviceId, date] : fresh) {
      Row& row = rows_.emplace_back(Row{deviceId, date});
      if (auto s = stored.find({deviceId, date}); s != stored.end()) {
        row.stored = s->second.updated;
        row.props = std::move(s->second.props);
      }
    }
  }

  // The properties to fold an entry of `updatedMs` into, of a pair that `load` has met; null
  // when the stored row has the entry already (its `updated` is not older).
  a1Heartbeats* at(int64_t deviceId, const std::string& date, int64_t updatedMs) {
    Row& row = rows_[index_.at({deviceId, date})];
    if (updatedMs <= row.stored) return nullptr;
    row.updated = std::max(row.updated, updatedMs);
    return &row.props;
  }

  template <class Fn>
  void forEach(Fn fn) {
    for (Row& r : rows_) {
      if (r.updated != 0) fn(r.deviceId, r.date, r.props);
    }
  }

  // Writes the rows that took any entry; returns how many.
  size_t write() {
    std::vector<const Row*> rows;
    for (const Row& row : rows_) {
      if (row.updated != 0) rows.push_back(&row);
    }
    storage::ExecRows(tx_, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated)", 4,
                      rows.size(), [&](size_t i, std::vector<storage::Value>& args) {
                        nlohmann::ordered_json props = rows[i]->props;
                        args.insert(args.end(), {rows[i]->deviceId, props.dump(), rows[i]->date,
                                                 rows[i]->updated});
                      });
    return rows.size();
  }

 private:
  struct Row {
    int64_t deviceId = 0;
    std::string date;
    int64_t stored = 0;   // `updated` of the stored row; 0 without one
    int64_t updated = 0;  // 0 while no entry of the run went in
    a1Heartbeats props;
  };
  storage::Tx& tx_;
  std::vector<Row> rows_;
  std::map<std::pair<int64_t, std::string>, size_t> index_;  // (device id, date) to rows_
};

// Logs a reading that came before the day's close (the log holds no such order normally).
void addReading(Daily& d, int64_t t, float x, const std::string& skavid) {
  if (std::exception_ptr err = d.Add(t, x)) {
    logger::Log("reading of device {{skavid}} at {{time}} not folded: {{error}}", "skavid", skavid,
                "time", t, "error", ErrorText(err));
  }
}

// An entry of the log with its device, as a page gives it.
struct Entry {
  int64_t skavid = 0;
  int64_t ts = 0;  // seconds
  Record r;
};

// One run for one device type, in one transaction: pages of the log from the watermark's
// second on (or from where `paging` says), until a page gives entries to collect, the log ends
// or the run has read `paging.maxPages` pages. Pages never end inside a second, so when a run
// is written every entry up to its last second is in. A run starts at the watermark's second
// itself, for entries of that second that came in after an earlier run had read it; the ones
// already folded are known by their row's `updated` and passed over. For the same reason a run
// that collects nothing leaves `paging` at the second before the last one it read. `read` returns
// false for a page row that is not collected and otherwise brings its device (`DeviceRows::at`) up
// to date; `fold` folds an entry into the properties of its device's day. Returns the entries
// collected.
class A1Run {
 public:
  A1Run(Pool& db, std::string_view type, A1Paging& paging, CollectorStats* stats)
      : tx_(storage::Begin(db)), rows_(tx_), type_(type), paging_(paging), stats_(stats) {}

  template <class Read, class Fold>
  int64_t collect(std::string_view pageSql, Read read, Fold fold) {
    const int64_t newest = watermark(tx_, type_);
    if (stats_) stats_->watermark.store(newest, std::memory_order_relaxed);
    const int64_t since = newest / 1000;
    const int typeCode = type_ == "camera" ? 1 : 2;
    const int maxPages = std::max(paging_.maxPages, 2);
    const int64_t from = std::max(since - 1, paging_.after);
    int64_t n = 0, after = from;
    int pages = 0;
    for (paging_.capped = false; n == 0; ++pages) {
      if (pages == maxPages) {
        paging_.capped = true;
        logger::Log(
            "{{type}} log: no entry to collect in {{pages}} pages from second {{from}} to "
            "{{to}}; the next run reads on from there",
            "type", std::string(type_), "pages", pages, "from", from + 1, "to", after);
        break;
      }
      int64_t count = 0, last = 0;
      storage::Scan(storage::Query(tx_, kPageEnd, typeCode, after, kPageSize), count, last);
      if (count == 0) break;
      std::vector<Entry> entries;
      storage::FetchRow(storage::Query(tx_, pageSql, after, last), [&](Record& r) {
        Entry e{r.Int("skavid"), r.Int("create_ts"), std::move(r)};
        if (read(e, devices_)) entries.push_back(std::move(e));
        return true;
      });
      devices_.resolve(tx_);
      std::vector<std::pair<int64_t, std::string>> keys;
      for (const Entry& e : entries) keys.emplace_back(devices_.at(e.skavid).ID, day(e));
      rows_.load(keys);
      for (const Entry& e : entries) {
        const device& d = devices_.at(e.skavid);
        if (a1Heartbeats* p = rows_.at(d.ID, day(e), e.ts * 1000)) {
          devices_.touch(d);
          fold(e, d, *p);
          ++n;
        }
      }
      after = last;
      if (count < kPageSize) break;
    }
    // A run that collected lets the watermark lead; one that did not goes on where it stopped.
    paging_.after = n > 0 ? -1 : std::max(from, after - 1);
    collected_ = n;
    return n;
  }

  DayRows& rows() { return rows_; }
  storage::Tx& tx() { return tx_; }

  // Writes the devices and rows and commits.
  void finish() {
    devices_.write(tx_);
    const size_t rows = rows_.write();
    tx_.Commit();
    if (stats_) {
      stats_->heartbeats.fetch_add(collected_, std::memory_order_relaxed);
      stats_->rows.fetch_add(rows, std::memory_order_relaxed);
    }
  }

 private:
  static std::string day(const Entry& e) { return DayText(e.ts * 1000); }

  storage::Tx tx_;
  DayRows rows_;
  storage::DeviceRows devices_;
  std::string_view type_;
  A1Paging& paging_;
  CollectorStats* const stats_;  // null: nothing counted
  int64_t collected_ = 0;
};

void collectStations(Pool& db, A1Paging& paging, CollectorStats* stats, int64_t& collected) {
  A1Run run(db, "station", paging, stats);
  const int64_t n = run.collect(
      kStationPage,
      [](const Entry& e, storage::DeviceRows& devices) {
        device& d = devices.at(e.skavid);
        d.Network = e.r.Str("network");
        d.Type = d.Category = "station";
        d.Gen = 1;
        d.Updated = model::TimeMs(std::chrono::seconds(e.ts));
        return true;
      },
      [](const Entry& e, const device&, a1Heartbeats& p) {
        addReading(p.voltage, e.ts, static_cast<float>(e.r.Float64("voltage")), e.r.Str("skavid"));
      });
  run.finish();
  collected = n;
}

// Identified files keyed by (network, serial number, YYYYMMDD), each by data type.
using FileCounts =
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, int64_t>>;

FileCounts countFiles(storage::Tx& tx, const NetLookup& lookup, int64_t first, int64_t last) {
  FileCounts counts;
  for (int64_t day = dateOf(first); day <= dateOf(last); day = dateOf(day + 36 * 3600)) {
    storage::FetchRow(storage::Query(tx, kIdentified, isoDay(day), isoDay(day + 36 * 3600)),
                      [&](Record& r) {
                        const std::string code = r.Str("biotope_no");
                        const size_t dash = code.find('-');
                        if (dash == std::string::npos) return true;
                        std::optional<std::string> id = lookup.find(code.substr(0, dash));
                        if (!id) return true;
                        std::string serial = code.substr(dash + 1);
                        serial = serial.substr(0, serial.find('-'));
                        std::string date = r.Str("date");
                        date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
                        // The type list matches without regard to case, so "JPG" files count as
                        // "jpg".
                        std::string type = r.Str("data_type");
                        std::transform(type.begin(), type.end(), type.begin(),
                                       [](unsigned char c) { return std::tolower(c); });
                        counts[{"A:nnr." + *id, serial, date}][type] += r.Int("cnt");
                        return true;
                      });
  }
  return counts;
}

void collectCameras(Pool& db, const NetLookup& lookup, A1Paging& paging, CollectorStats* stats,
                    int64_t& collected) {
  A1Run run(db, "camera", paging, stats);
  std::map<int64_t, std::pair<std::string, std::string>> devices;  // id to (network, serial)
  int64_t first = 0, last = 0;
  const int64_t n = run.collect(
      kCameraPage,
      [&](const Entry& e, storage::DeviceRows& devices) {
        std::optional<std::string> id = lookup.find(e.r.Str("net"));
        if (!id) return false;
        device& d = devices.at(e.skavid);
        d.Network = "A:nnr." + *id;
        // An empty serial number never clears the stored one.
        if (std::string sn = e.r.Str("user_sn"); !sn.empty()) d.UserSN = sn;
        d.Type = d.Category = "camera";
        d.Gen = 1;
        d.Parent = e.r.Int("parent");
        d.Updated = model::TimeMs(std::chrono::seconds(e.ts));
        return true;
      },
      [&](const Entry& e, const device& d, a1Heartbeats& p) {
        first = first == 0 ? e.ts : std::min(first, e.ts);
        last = std::max(last, e.ts);
        devices[d.ID] = {d.Network, e.r.Str("user_sn")};
        p.photo_num = e.r.Int("photo_num");
        p.video_num = e.r.Int("video_num");
        addReading(p.power, e.ts, static_cast<float>(e.r.Float64("power")), e.r.Str("skavid"));
      });
  if (n > 0) {
    FileCounts counts = countFiles(run.tx(), lookup, first, last);
    run.rows().forEach([&](int64_t deviceId, const std::string& date, a1Heartbeats& p) {
      const auto& [network, serial] = devices[deviceId];
      auto c = counts.find({network, serial, date});
      if (c == counts.end()) return;
      auto sum = [&](std::initializer_list<const char*> types, int64_t& field) {
        int64_t total = 0;
        bool any = false;
        for (const char* t : types) {
          if (auto it = c->second.find(t); it != c->second.end()) {
            total += it->second;
            any = true;
          }
        }
        if (any) field = total;
      };
      sum({"jpg", "jpeg", "png"}, p.up24_photo);
      sum({"mp4", "avi", "mov", "mpg"}, p.up24_video);
    });
  }
  run.finish();
  collected = n;
}

}  // namespace

int64_t fetchStationHeartbeats(Pool& db, A1Paging& paging, CollectorStats* stats) {
  int64_t n = 0;
  // A run resumes from the watermark, so a refused or cut one is simply run again.
  Catch([&] {
    storage::Retrying(db, "a1 station run", [&] { collectStations(db, paging, stats, n); });
  });
  return n;
}

int64_t fetchStationHeartbeats(Pool& db) {
  A1Paging paging;
  return fetchStationHeartbeats(db, paging);
}

int64_t fetchCameraHeartbeats(Pool& db, const NetLookup& lookup, A1Paging& paging,
                              CollectorStats* stats) {
  int64_t n = 0;
  Catch([&] {
    storage::Retrying(db, "a1 camera run", [&] { collectCameras(db, lookup, paging, stats, n); });
  });
  return n;
}

int64_t fetchCameraHeartbeats(Pool& db, const NetLookup& lookup) {
  A1Paging paging;
  return fetchCameraHeartbeats(db, lookup, paging);
}

void fetchNetworksA1(Pool& db) {
  static constexpr std::pair<std::string_view, std::string_view> kNetworks[] = {
      {"A:nnr.5001", "vizizer"},        {"A:nnr.7113", "zovudozazazez"},
      {"A:nnr.5009", "zideziruvizuvi"}, {"A:nnr.7565", "zadidoradaze"},
      {"A:nnr.5003", "rezuzavazorede"}, {"A:nnr.5027", "rovuvavazoredozaz"},
  };
  const int64_t now = NowMs();
  storage::InTx(db, "a1 networks", [&](storage::Tx& tx) {
    for (const auto& [name, title] : kNetworks) storage::saveNetwork(tx, name, title, now);
  });
}

void initNetLookup(Background& loops, storage::DB db, std::shared_ptr<NetLookup> lookup) {
  loops.Start("a1 lookup", 0ms, [db, lookup = std::move(lookup), loaded = false]() mutable {
    if (!storage::checkDB(*db)) return milliseconds(0);  // stopped
    Catch([&] {
      lookup->load(*db);
      loaded = true;
    });
    return loaded ? milliseconds(3600s) : db->retryPause();
  });
}

void startA1Processor(Background& loops, storage::DB db, CollectorBoard& board,
                      const LoopTiming& timing, std::shared_ptr<NetLookup> lookup) {
  if (!lookup) lookup = std::make_shared<NetLookup>();
  initNetLookup(loops, db, lookup);
  Catch([&] { fetchNetworksA1(*db); });
  loops.Start(
      "a1 stations", 0ms,
      [db, timing, paging = A1Paging{},
       stats = board.Add(std::make_shared<CollectorStats>("a1", "stations", db.get()))]() mutable {
        if (!storage::checkDB(*db)) return milliseconds(0);  // stopped
        const int64_t n = fetchStationHeartbeats(*db, paging, stats.get());
        return n > 0 || paging.capped ? timing.busy : timing.idle;
      });
  loops.Start(
      "a1 cameras", 0ms,
      [db, timing, lookup, paging = A1Paging{},
       stats = board.Add(std::make_shared<CollectorStats>("a1", "cameras", db.get()))]() mutable {
        if (!lookup->waitLoaded(ThisLoopStopToken()) || !storage::checkDB(*db)) {
          return milliseconds(0);  // stopped
        }
        const int64_t n = fetchCameraHeartbeats(*db, *lookup, paging, stats.get());
        return n > 0 || paging.capped ? timing.busy : timing.idle;
      });
}

}  // namespace orvo::collection
