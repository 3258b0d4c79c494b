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

using storage::device;
using storage::Pool;
using storage::Record;

void to_json(nlohmann::ordered_json& j, const a1Heartbeats& h) {
  j = nlohmann::ordered_json{
      {"video_num", h.video_num},   {"photo_num", h.photo_num},   {"power", h.power},
      {"up24_photo", h.up24_photo}, {"up24_video", h.up24_video}, {"voltage", h.voltage},
  };
}

void from_json(const nlohmann::json& j, a1Heartbeats& h) {
  auto read = [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end()) it->get_to(field);
  };
  read("video_num", h.video_num);
  read("photo_num", h.photo_num);
  read("power", h.power);
  read("up24_photo", h.up24_photo);
  read("up24_video", h.up24_video);
  read("voltage", h.voltage);
}

void NetLookup::load(Pool& db) {
  storage::FetchRow(
      storage::Query(db,
                     "SELECT h.id,r.number FROM auth_hierarchy h,reserve r WHERE r.id=h.idx AND "
                     "h.fqdn LIKE 'reserve.%' UNION SELECT h.id, l.number FROM auth_hierarchy "
                     "h,location l WHERE l.id=h.idx AND h.fqdn LIKE 'location.%'"),
      [&](Record& r) {
        set(r.Str("number"), r.Str("id"));
        return true;
      });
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

NetLookup& netLookup() {
  static NetLookup lookup;
  return lookup;
}

int64_t dateOf(int64_t seconds) { return LocalMidnight(seconds); }

namespace {

using namespace std::chrono_literals;

constexpr int64_t kPageSize = 1000;

// Station entries newer than the watermark (seconds), one page of the log in time order,
// joined with the station and its network. Entries of unknown stations drop out of the join.
constexpr std::string_view kStationPage =
    "SELECT CONCAT('A:nnr.',h.id) AS network,l.* FROM station s,auth_hierarchy h,(SELECT "
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.source')) AS skavid,"
    "JSON_UNQUOTE(JSON_EXTRACT(log_content,'$.station_info.BatVoltage'))/1000 AS voltage,"
    "create_ts FROM device_heartbeat_log WHERE gen=1 AND type=2 AND create_ts>? "
    "ORDER BY create_ts LIMIT ? OFFSET ?) l WHERE (( h.idx=s.reserve_id AND h.fqdn LIKE "
    "'reserve.%') OR ( h.idx=-s.reserve_id AND h.fqdn LIKE 'location.%')) AND "
    "l.skavid=s.station_no ORDER BY l.create_ts";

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
    "FROM device_heartbeat_log WHERE gen=1 AND type=1 AND create_ts>? ORDER BY create_ts "
    "LIMIT ? OFFSET ?";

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

  a1Heartbeats& at(int64_t deviceId, const std::string& date, int64_t updatedMs) {
    auto [it, fresh] = index_.try_emplace({deviceId, date}, rows_.size());
    if (fresh) {
      rows_.push_back(Row{deviceId, date, updatedMs, {}});
      storage::findHeartbeats(tx_, deviceId, date, rows_.back().props);
    }
    Row& row = rows_[it->second];
    row.updated = std::max(row.updated, updatedMs);
    return row.props;
  }

  template <class Fn>
  void forEach(Fn fn) {
    for (Row& r : rows_) fn(r.deviceId, r.date, r.props);
  }

  void write() {
    std::vector<Record> records;
    records.reserve(rows_.size());
    for (const Row& row : rows_) {
      nlohmann::ordered_json props = row.props;
      records.push_back(Record{
          {"device_id", std::to_string(row.deviceId)},
          {"props", props.dump()},
          {"date", row.date},
          {"updated", std::to_string(row.updated)},
      });
    }
    storage::ReplaceRows(tx_, "orvo_heartbeats", records);
  }

 private:
  struct Row {
    int64_t deviceId;
    std::string date;
    int64_t updated;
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

void collectStations(Pool& db, int64_t& collected) {
  storage::Tx tx = storage::Begin(db);
  const int64_t since = watermark(tx, "station") / 1000;
  DayRows rows(tx);
  int64_t n = 0;
  // A page of entries none of which belongs to a known station is passed over, so that
  // entries of unknown stations never hold back the ones behind them.
  for (int64_t page = 0; n == 0; ++page) {
    int64_t read = 0;
    storage::Scan(storage::Query(tx,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM device_heartbeat_log "
                                 "WHERE gen=1 AND type=2 AND create_ts>? ORDER BY create_ts "
                                 "LIMIT ? OFFSET ?) p",
                                 since, kPageSize, page * kPageSize),
                  read);
    storage::FetchRow(
        storage::Query(tx, kStationPage, since, kPageSize, page * kPageSize), [&](Record& r) {
          const int64_t ts = r.Int("create_ts");
          device d;
          d.Network = r.Str("network");
          d.SkavID = r.Int("skavid");
          d.Type = d.Category = "station";
          d.Gen = 1;
          d.Updated = storage::TimeMs(std::chrono::seconds(ts));
          storage::Load(d, tx);
          a1Heartbeats& p = rows.at(d.ID, DayText(ts * 1000), ts * 1000);
          addReading(p.voltage, ts, static_cast<float>(r.Float64("voltage")), r.Str("skavid"));
          ++n;
          return true;
        });
    if (read < kPageSize) break;
  }
  rows.write();
  tx.Commit();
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

void collectCameras(Pool& db, const NetLookup& lookup, int64_t& collected) {
  storage::Tx tx = storage::Begin(db);
  const int64_t since = watermark(tx, "camera") / 1000;
  DayRows rows(tx);
  std::map<int64_t, std::pair<std::string, std::string>> devices;  // id to (network, serial)
  int64_t n = 0, first = 0, last = 0;
  for (int64_t page = 0; n == 0; ++page) {
    int64_t read = 0;
    storage::FetchRow(
        storage::Query(tx, kCameraPage, since, kPageSize, page * kPageSize), [&](Record& r) {
          ++read;
          std::optional<std::string> id = lookup.find(r.Str("net"));
          if (!id) return true;
          const int64_t ts = r.Int("create_ts");
          first = n == 0 ? ts : std::min(first, ts);
          last = n == 0 ? ts : std::max(last, ts);
          device d;
          d.Network = "A:nnr." + *id;
          d.SkavID = r.Int("skavid");
          d.UserSN = r.Str("user_sn");
          d.Type = d.Category = "camera";
          d.Gen = 1;
          d.Parent = r.Int("parent");
          d.Updated = storage::TimeMs(std::chrono::seconds(ts));
          storage::Load(d, tx);
          devices[d.ID] = {d.Network, d.UserSN};
          a1Heartbeats& p = rows.at(d.ID, DayText(ts * 1000), ts * 1000);
          p.photo_num = r.Int("photo_num");
          p.video_num = r.Int("video_num");
          addReading(p.power, ts, static_cast<float>(r.Float64("power")), r.Str("skavid"));
          ++n;
          return true;
        });
    if (read < kPageSize) break;
  }
  if (n > 0) {
    FileCounts counts = countFiles(tx, lookup, first, last);
    rows.forEach([&](int64_t deviceId, const std::string& date, a1Heartbeats& p) {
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
  rows.write();
  tx.Commit();
  collected = n;
}

}  // namespace

int64_t fetchStationHeartbeats(Pool& db) {
  int64_t n = 0;
  Catch([&] { collectStations(db, n); });
  return n;
}

int64_t fetchCameraHeartbeats(Pool& db, const NetLookup& lookup) {
  int64_t n = 0;
  Catch([&] { collectCameras(db, lookup, n); });
  return n;
}

void fetchNetworksA1(Pool& db) {
  static constexpr std::pair<std::string_view, std::string_view> kNetworks[] = {
      {"A:nnr.5001", "vizizer"},        {"A:nnr.7113", "zovudozazazez"},
      {"A:nnr.5009", "zideziruvizuvi"}, {"A:nnr.7565", "zadidoradaze"},
      {"A:nnr.5003", "rezuzavazorede"}, {"A:nnr.5027", "rovuvavazoredozaz"},
  };
  const int64_t now = NowMs();
  storage::Tx tx = storage::Begin(db);
  for (const auto& [name, title] : kNetworks) storage::saveNetwork(tx, name, title, now);
  tx.Commit();
}

void initNetLookup(storage::DB db) {
  StartBackground("a1 lookup", 0ms, [db] {
    Catch([&] { netLookup().load(*db); });
    return milliseconds(3600s);
  });
}

void startA1Processor(storage::DB db) {
  initNetLookup(db);
  Catch([&] { fetchNetworksA1(*db); });
  StartBackground("a1 stations", 0ms, [db] {
    storage::checkDB(*db);
    return fetchStationHeartbeats(*db) > 0 ? milliseconds(1s) : milliseconds(60s);
  });
  StartBackground("a1 cameras", 0ms, [db] {
    storage::checkDB(*db);
    return fetchCameraHeartbeats(*db) > 0 ? milliseconds(1s) : milliseconds(60s);
  });
}

}  // namespace orvo::collection
