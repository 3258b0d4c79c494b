#include "forecast/forecast.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "dashboard/csv.h"
#include "model/daily.h"
#include "status/ignore.h"
#include "storage/store.h"

namespace orvo::forecast {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Json;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;
using storage::NumberOf;

// The readings of a daily row, taken by the database from the stored properties and the day's
// other readings: date first, then the columns below.
constexpr const char* kReadings =
    "h.date,JSON_VALUE(h.props,'$.power'),JSON_VALUE(h.props,'$.voltage'),"
    "JSON_VALUE(h.props,'$.disk_used'),JSON_VALUE(h.props,'$.disk_cap'),"
    "JSON_VALUE(h.props,'$.free_disk'),JSON_VALUE(h.props,'$.photo_num'),"
    "JSON_VALUE(h.props,'$.video_num'),r.install_tx,r.sc_time,r.updated";

// The daily rows (h) with the other readings of their days (r), where there are any.
constexpr const char* kRows =
    " FROM orvo_heartbeats h LEFT JOIN orvo_readings r ON r.device_id=h.device_id AND "
    "r.date=h.date";

// The battery readings of a stored `Daily` text; nothing for one that cannot be read or holds
// no reading.
void readDaily(const std::optional<std::string>& text, double scale, Day& d) {
  if (!text) return;
  auto [daily, err] = model::parseDaily(nlohmann::json(*text));
  if (err || daily.Empty()) return;
  d.battery = daily.close().value * scale;
  d.battery_low = daily.low().value * scale;
  d.battery_high = daily.high().value * scale;
  d.rose = daily.high().time > daily.low().time;
}

// One day from the readings of `row`, starting at column `at` (the date); nothing for a row
// whose date cannot be read.
std::optional<Day> dayOf(const std::vector<std::optional<std::string>>& row, size_t at, Kind kind) {
  const bool camera = kind == Kind::kCamera;
  const std::optional<int64_t> n = row[at] ? DayNumber(*row[at]) : std::nullopt;
  if (!n) return std::nullopt;
  Day d;
  d.day = *n;
  readDaily(row[at + (camera ? 1 : 2)], kind == Kind::kMillivolts ? 0.001 : 1, d);
  if (camera) {
    const auto used = NumberOf(row[at + 3]), cap = NumberOf(row[at + 4]);
    if (used && cap && *cap > 0) {
      d.used_pct = 100 * *used / *cap;
      d.disk_cap = *cap;
    }
    const auto photo = NumberOf(row[at + 6]), video = NumberOf(row[at + 7]);
    if (photo || video) d.shots = photo.value_or(0) + video.value_or(0);
  } else {
    d.free_mb = NumberOf(row[at + 5]);
  }
  if (const auto installed = NumberOf(row[at + 8])) d.installed = static_cast<int64_t>(*installed);
  d.charge_hours = NumberOf(row[at + 9]);
  return d;
}

int64_t todayOf(const Moment& now) {
  const auto t = now ? now() : status::Clock::now();
  return *DayNumber(DayText(status::msOf(t)));
}

int64_t nowMs(const Moment& now) { return status::msOf(now ? now() : status::Clock::now()); }

// The network `name`, or the reply 404 when there is no such network.
void mustExist(storage::Operator& db, const std::string& name) {
  if (!storage::Scan(storage::Query(db, "SELECT 1 FROM orvo_networks WHERE name=?", name)))
    Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
}

Json deviceJson(const model::device& d) {
  return {{"id", d.ID},     {"ident", d.SkavID},      {"alias", d.UserSN},
          {"type", d.Type}, {"category", d.Category}, {"parent", d.Parent}};
}

Json dueJson(const Due& due) {
  Json j = deviceJson(due.device->identity);
  j["what"] = due.what;
  j["date"] = IsoDate(due.on);
  j["days"] = std::round(due.days * 10) / 10;
  return j;
}

void dueCsv(ResponseWriter& w, const std::string& name, const std::vector<Due>& due,
            int64_t today) {
  dashboard::CsvWriter csv(w, Sprintf("due-%s-%s.csv", name, DayKey(today)));
  for (const char* column :
       {"ident", "alias", "type", "category", "parent", "what", "date", "days"})
    csv.Text(column);
  if (!csv.EndRow()) return;
  for (const Due& d : due) {
    const model::device& dev = d.device->identity;
    csv.Number(dev.SkavID).Text(dev.UserSN).Text(dev.Type).Text(dev.Category).Number(dev.Parent);
    csv.Text(d.what).Text(IsoDate(d.on)).Number(d.days, 1);
    if (!csv.EndRow()) return;
  }
}

// The card chart of a device: each day's card use in percent (cameras) or free disk in MB
// (stations), with the forecast's fitted line over its basis, in the form the trend charts take:
// {"x": ["2026/06/20", ...], "y": [[values], [fitted]], "legend", "chart", "unit"}.
Json cardChart(bool camera, const std::vector<Day>& days, const Forecast& f) {
  Json x = Json::array(), values = Json::array(), fitted = Json::array();
  const auto round = [](double v) { return std::round(v * 100) / 100; };
  for (const Day& d : days) {
    const std::optional<double> v = camera ? d.used_pct : d.free_mb;
    const std::string iso = IsoDate(d.day);
    x.push_back(iso.substr(0, 4) + "/" + iso.substr(5, 2) + "/" + iso.substr(8, 2));
    values.push_back(v ? Json(round(*v)) : Json());
    if (f.sd && d.day >= f.sd->trend.since) {
      // Stations: the line falls as the disk fills, and `per_day` says the growth.
      const double slope = camera ? f.sd->trend.per_day : -f.sd->trend.per_day;
      fitted.push_back(
          round(f.sd->trend.level + slope * static_cast<double>(d.day - f.sd->trend.last)));
    } else {
      fitted.push_back(nullptr);
    }
  }
  return {{"x", std::move(x)},
          {"y", {std::move(values), std::move(fitted)}},
          {"legend", {camera ? "存储卡已用" : "剩余空间", "拟合"}},
          {"chart", {"line", "line"}},
          {"unit", camera ? "%" : "MB"}};
}

Json anomalies(const std::vector<NetworkDevice>& devices,
               const std::unordered_map<int64_t, std::vector<ReadingDay>>& readings, int64_t today,
               const Settings& s) {
  static const std::vector<ReadingDay> kNone;
  Json out = Json::array();
  for (const NetworkDevice& d : devices) {
    if (d.ignored) continue;
    const bool camera = d.identity.Category == "camera";
    std::vector<Anomaly> found;
    if (camera) found = DailyAnomalies(d.days, today, s);
    const auto r = readings.find(d.identity.ID);
    for (Anomaly& a : ReadingAnomalies(r == readings.end() ? kNone : r->second, today, camera, s))
      found.push_back(std::move(a));
    for (const Anomaly& a : found) {
      Json j = deviceJson(d.identity);
      j["rule"] = a.rule;
      j["since"] = IsoDate(a.since);
      j["detail"] = a.detail;
      out.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace

std::unordered_map<int64_t, std::vector<ReadingDay>> NetworkReadings(storage::Operator& db,
                                                                     const std::string& network,
                                                                     int64_t first) {
  std::unordered_map<int64_t, std::vector<ReadingDay>> out;
  const storage::Rows rows = storage::Query(
      db,
      "SELECT r.device_id,r.date,r.updated,r.rtc_time,r.reboot_first,r.reboot_count,r.latitude,"
      "r.longitude,r.install_tx,r.rtc_at FROM orvo_readings r JOIN orvo_devices d ON "
      "d.id=r.device_id "
      "WHERE d.network=? AND r.date>=? ORDER BY r.device_id,r.date",
      network, DayKey(first));
  for (const auto& row : rows.rows) {
    const auto id = NumberOf(row[0]), at = NumberOf(row[2]);
    const auto day = row[1] ? DayNumber(*row[1]) : std::nullopt;
    if (!id || !at || !day) continue;
    auto whole = [&](size_t i) -> std::optional<int64_t> {
      if (auto v = NumberOf(row[i])) return static_cast<int64_t>(*v);
      return std::nullopt;
    };
    ReadingDay& d = out[static_cast<int64_t>(*id)].emplace_back();
    d.day = *day;
    d.at = static_cast<int64_t>(*at);
    d.clock = whole(3);
    d.reboots_first = whole(4), d.reboots = whole(5);
    d.latitude = NumberOf(row[6]), d.longitude = NumberOf(row[7]);
    d.installed = whole(8);
    d.clock_at = whole(9).value_or(d.at);
  }
  return out;
}

Kind KindOf(const model::device& d) {
  if (d.Category == "camera") return Kind::kCamera;
  return d.Gen == 2 ? Kind::kMillivolts : Kind::kVolts;
}

namespace {

std::vector<Day> daysOf(storage::Operator& db, int64_t id, Kind kind, int64_t first) {
  std::vector<Day> out;
  const storage::Rows rows =
      storage::Query(db,
                     std::string("SELECT ") + kReadings + kRows +
                         " WHERE h.device_id=? AND h.date>=? ORDER BY h.date",
                     id, DayKey(first));
  for (const auto& row : rows.rows) {
    if (auto d = dayOf(row, 0, kind)) out.push_back(*d);
  }
  return out;
}

}  // namespace

std::vector<Day> DeviceDays(storage::Operator& db, int64_t id, int64_t first) {
  return daysOf(db, id, KindOf(storage::getDevice(id, db)), first);
}

std::vector<Swap> DeviceSwaps(storage::Operator& db, const model::device& d, int64_t first,
                              int64_t today, const Settings& s) {
  std::vector<Day> days = daysOf(db, d.ID, KindOf(d), first);
  std::erase_if(days, [today](const Day& day) { return day.day > today; });
  return Predict(d.Category, days, today, s).swaps;
}

storage::Rows NetworkRows(storage::Operator& db, const std::string& network, int64_t first) {
  return storage::Query(
      db,
      std::string("SELECT h.device_id,") + kReadings + kRows +
          " JOIN orvo_devices d ON d.id=h.device_id WHERE d.network=? AND h.date>=? ORDER BY "
          "h.device_id,h.date",
      network, DayKey(first));
}

std::vector<int64_t> DayCache::refresh(storage::Operator& db, const std::string& network,
                                       int64_t first,
                                       const std::unordered_map<int64_t, Kind>& kinds) {
  const std::string from = DayKey(first);
  std::vector<int64_t> ids;
  std::set<int64_t> changed;
  for (const auto& row :
       storage::Query(db,
                      "SELECT h.device_id,COUNT(*),SUM(h.updated),MAX(h.date) FROM "
                      "orvo_heartbeats h JOIN orvo_devices d ON d.id=h.device_id WHERE "
                      "d.network=? AND h.date>=? GROUP BY h.device_id",
                      network, from)
           .rows) {
    const auto id = NumberOf(row[0]), count = NumberOf(row[1]), sum = NumberOf(row[2]),
               last = NumberOf(row[3]);
    if (!id || !count || !sum || !last) continue;
    const int64_t dev = static_cast<int64_t>(*id);
    const auto kind = kinds.find(dev);
    if (kind == kinds.end()) continue;
    ids.push_back(dev);
    const Digest digest{static_cast<int64_t>(*count), static_cast<int64_t>(*sum),
                        static_cast<int64_t>(*last)};
    Series& series = rows_[dev];
    if (series.kind != kind->second || series.first != first || !(series.digest == digest) ||
        series.days.empty()) {
      changed.insert(dev);
      series = Series{kind->second, first, digest, {}, {}, nullptr, 0};
    }
  }
  // Other readings stored since, on their own (a peer sends them apart from the daily rows).
  constexpr int64_t kReadingsBehindMs = 2 * 86400000LL;
  for (const auto& row : storage::Query(db,
                                        "SELECT r.device_id,r.date,r.updated FROM orvo_readings r "
                                        "JOIN orvo_devices d ON d.id=r.device_id WHERE "
                                        "d.network=? AND r.updated>=? AND r.date>=?",
                                        network, readingsSeen_ - kReadingsBehindMs, from)
                             .rows) {
    const auto id = NumberOf(row[0]), updated = NumberOf(row[2]);
    const auto day = row[1] ? DayNumber(*row[1]) : std::nullopt;
    if (!id || !updated || !day) continue;
    const int64_t dev = static_cast<int64_t>(*id);
    auto series = rows_.find(dev);
    if (series == rows_.end() || changed.count(dev) || !kinds.count(dev)) continue;
    const auto& kept = series->second.readings;
    const auto at =
        std::lower_bound(kept.begin(), kept.end(), std::make_pair(*day, int64_t{0}),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    if (at == kept.end() || at->first != *day || at->second != static_cast<int64_t>(*updated)) {
      changed.insert(dev);
      series->second.days.clear();
      series->second.readings.clear();
      series->second.fit.reset();
    }
  }
  if (changed.empty()) return ids;

  auto take = [&](const storage::Rows& rows) {
    for (const auto& row : rows.rows) {
      const auto id = NumberOf(row[0]);
      if (!id || !changed.count(static_cast<int64_t>(*id))) continue;
      Series& series = rows_[static_cast<int64_t>(*id)];
      if (auto d = dayOf(row, 1, series.kind)) {
        series.days.push_back(*d);
        if (const auto stamp = NumberOf(row[11])) {
          series.readings.emplace_back(d->day, static_cast<int64_t>(*stamp));
          readingsSeen_ = std::max(readingsSeen_, static_cast<int64_t>(*stamp));
        }
      }
    }
  };
  if (changed.size() * 4 > ids.size()) {
    take(NetworkRows(db, network, first));
  } else {
    constexpr size_t kBatch = 500;
    const std::vector<int64_t> list(changed.begin(), changed.end());
    for (size_t at = 0; at < list.size(); at += kBatch) {
      std::string sql = std::string("SELECT h.device_id,") + kReadings + kRows +
                        " WHERE h.date>=? AND h.device_id IN (";
      std::vector<storage::Value> args{from};
      for (size_t i = at; i < std::min(list.size(), at + kBatch); ++i) {
        sql += i == at ? "?" : ",?";
        args.emplace_back(list[i]);
      }
      take(storage::Query(db, sql + ") ORDER BY h.device_id,h.date",
                          std::span<const storage::Value>(args)));
    }
  }
  return ids;
}

std::unordered_map<int64_t, std::vector<Day>> DayCache::Days(
    storage::Operator& db, const std::string& network, int64_t first,
    const std::unordered_map<int64_t, Kind>& kinds) {
  std::lock_guard lock(mu_);
  std::unordered_map<int64_t, std::vector<Day>> out;
  const std::vector<int64_t> ids = refresh(db, network, first, kinds);
  out.reserve(ids.size());
  for (int64_t id : ids) out.emplace(id, rows_.at(id).days);
  return out;
}

std::unordered_map<int64_t, std::shared_ptr<const Forecast>> DayCache::Forecasts(
    storage::Operator& db, const std::string& network, int64_t first,
    const std::unordered_map<int64_t, Kind>& kinds, int64_t today, const Settings& s) {
  std::lock_guard lock(mu_);
  if (!(settings_ == s)) {
    for (auto& [id, series] : rows_) series.fit.reset();
    settings_ = s;
  }
  std::unordered_map<int64_t, std::shared_ptr<const Forecast>> out;
  const std::vector<int64_t> ids = refresh(db, network, first, kinds);
  out.reserve(ids.size());
  // The days the device forecast reads: the window up to today.
  const int64_t from = today - s.window_days + 1;
  std::vector<Day> days;
  for (int64_t id : ids) {
    Series& series = rows_.at(id);
    if (!series.fit || series.fitted != today) {
      days.clear();
      for (const Day& d : series.days)
        if (d.day >= from && d.day <= today) days.push_back(d);
      series.fit = std::make_shared<const Forecast>(
          Predict(series.kind == Kind::kCamera ? "camera" : "station", days, today, s));
      series.fitted = today;
    }
    out.emplace(id, series.fit);
  }
  return out;
}

namespace {

// The devices of `network` in SkavID order, without their days, each marked when it or one of
// its ancestors is listed as of `now_ms`; `kinds` gets how each one's rows read.
std::vector<NetworkDevice> networkDevices(storage::Operator& db, const std::string& network,
                                          int64_t now_ms,
                                          std::unordered_map<int64_t, Kind>& kinds) {
  std::vector<NetworkDevice> out;
  std::unordered_map<int64_t, int64_t> parentOf;  // SkavID to parent SkavID
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db,
           "SELECT id,network,skavid,usersn,gen,type,category,parent,updated FROM orvo_devices "
           "WHERE network=? ORDER BY skavid",
           network))) {
    NetworkDevice d;
    d.identity = storage::deviceOfRow(r);
    kinds[d.identity.ID] = KindOf(d.identity);
    parentOf[d.identity.SkavID] = d.identity.Parent;
    out.push_back(std::move(d));
  }
  if (out.empty()) return out;

  std::set<int64_t> listed;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db, std::string("SELECT skavid FROM ") + std::string(status::kListedAt) + " x", now_ms)))
    listed.insert(r.Int("skavid"));
  if (!listed.empty()) {
    for (NetworkDevice& d : out) {
      // Up the parents of the network; a cycle ends the walk.
      std::set<int64_t> seen;
      for (int64_t at = d.identity.SkavID; at != 0 && seen.insert(at).second;) {
        if (listed.count(at)) {
          d.ignored = true;
          break;
        }
        auto p = parentOf.find(at);
        at = p == parentOf.end() ? 0 : p->second;
      }
    }
  }
  return out;
}

// The due visits of device `d` by its forecast `f` within `horizon` days, into `out`.
void addDue(const NetworkDevice& d, const Forecast& f, int horizon, std::vector<Due>& out) {
  auto add = [&](const std::optional<Outlook>& o, const char* what) {
    if (o && o->days_to_low && *o->days_to_low <= horizon)
      out.push_back(Due{&d, what, *o->low_on, *o->days_to_low});
  };
  add(f.battery, "battery");
  add(f.sd, "sd");
}

void soonestFirst(std::vector<Due>& due) {
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.days != b.days ? a.days < b.days
                            : a.device->identity.SkavID < b.device->identity.SkavID;
  });
}

}  // namespace

std::vector<NetworkDevice> NetworkDays(storage::Operator& db, const std::string& network,
                                       int64_t first, int64_t now_ms, DayCache& cache) {
  std::unordered_map<int64_t, Kind> kinds;  // by row id
  std::vector<NetworkDevice> out = networkDevices(db, network, now_ms, kinds);
  if (out.empty()) return out;
  std::unordered_map<int64_t, size_t> byId;
  for (size_t i = 0; i < out.size(); ++i) byId[out[i].identity.ID] = i;
  for (auto& [id, days] : cache.Days(db, network, first, kinds))
    out[byId.at(id)].days = std::move(days);
  return out;
}

std::vector<Due> CachedDue(storage::Operator& db, const std::string& network, int64_t first,
                           int64_t now_ms, int64_t today, int horizon, const Settings& s,
                           DayCache& cache, std::vector<NetworkDevice>& devices) {
  std::unordered_map<int64_t, Kind> kinds;
  devices = networkDevices(db, network, now_ms, kinds);
  std::vector<Due> out;
  if (devices.empty()) return out;
  const auto fits = cache.Forecasts(db, network, first, kinds, today, s);
  for (const NetworkDevice& d : devices) {
    if (d.ignored) continue;
    if (auto f = fits.find(d.identity.ID); f != fits.end()) addDue(d, *f->second, horizon, out);
  }
  soonestFirst(out);
  return out;
}

std::vector<Due> DueWithin(const std::vector<NetworkDevice>& devices, int64_t today, int horizon,
                           const Settings& s) {
  std::vector<Due> out;
  for (const NetworkDevice& d : devices) {
    if (!d.ignored) addDue(d, Predict(d.identity.Category, d.days, today, s), horizon, out);
  }
  soonestFirst(out);
  return out;
}

void RegisterForecast(endpoint::Router& router, const endpoint::GuardAction& guard,
                      std::shared_ptr<storage::Operator> db, Settings settings, Moment now) {
  Assert(db != nullptr, "RegisterForecast: no server database");
  auto s = std::make_shared<const Settings>(settings);
  auto cache = std::make_shared<DayCache>();
  // Both network lists read the same days, so that they share what the cache keeps: the
  // forecast's window, or the storm rule's median days and today when that is more.
  const int span = std::max(s->window_days, s->storm_median_days + 2);
  Param token = Param::Text("t").Help("访问令牌");

  // A device's endpoint: `reply` of its days of the forecast window and its forecast.
  auto perDevice = [&](const char* path, const char* help, auto reply) {
    auto api = endpoint::New(path);
    api->Handle(
        Handler("GET")
            .Help(help)
            .WithParams({token, Param::Int("id").Help("设备ID")})
            .Actions(
                {guard, [db, s, now, reply](Args& args, ResponseWriter&, Request&) -> ActionResult {
                   const int64_t id = args.Get<int64_t>("id");
                   const model::device d = storage::getDevice(id, *db);
                   if (d.ID == 0) Raise(ErrorKind::kNotFound, "设备'%d'不存在", id);
                   const int64_t today = todayOf(now);
                   const auto days = daysOf(*db, id, KindOf(d), today - s->window_days + 1);
                   return Reply::OK(reply(d, days, Predict(d.Category, days, today, *s)));
                 }}));
    endpoint::Register(api, {&router});
  };
  perDevice(
      "/api/device/forecast/{id}", "获取设备电量和存储卡预测",
      [](const model::device&, const std::vector<Day>&, const Forecast& f) { return ToJson(f); });
  perDevice("/api/device/sd/{id}", "获取设备存储卡每日读数和拟合线",
            [](const model::device& d, const std::vector<Day>& days, const Forecast& f) {
              return cardChart(d.Category == "camera", days, f);
            });

  auto due = endpoint::New("/api/network/due/{name}");
  due->Handle(
      Handler("GET")
          .Help("获取即将需要更换电池或存储卡的设备")
          .WithParams({token, Param::Text("name").Help("网络名称（加.csv为CSV格式）"),
                       Param::Int("days").Default(14).ValueBetween(1, 365, "1~365").Help("天数")})
          .Actions(
              {guard,
               [db, s, now, cache, span](Args& args, ResponseWriter& w, Request&) -> ActionResult {
                 std::string name = args.Get<std::string>("name");
                 const bool csv = name.ends_with(".csv");
                 if (csv) name.resize(name.size() - 4);
                 mustExist(*db, name);
                 const int64_t today = todayOf(now);
                 std::vector<NetworkDevice> devices;
                 const auto list =
                     CachedDue(*db, name, today - span + 1, nowMs(now), today,
                               static_cast<int>(args.Get<int64_t>("days")), *s, *cache, devices);
                 if (csv) {
                   dueCsv(w, name, list, today);
                   return std::monostate{};
                 }
                 Json out = Json::array();
                 for (const Due& d : list) out.push_back(dueJson(d));
                 return Reply::OK(std::move(out));
               }}));
  endpoint::Register(due, {&router});

  auto odd = endpoint::New("/api/network/anomalies/{name}");
  odd->Handle(
      Handler("GET")
          .Help("获取网络中设备的异常")
          .WithParams({token, Param::Text("name").Help("网络名称")})
          .Actions(
              {guard,
               [db, s, now, cache, span](Args& args, ResponseWriter&, Request&) -> ActionResult {
                 const std::string name = args.Get<std::string>("name");
                 mustExist(*db, name);
                 const int64_t today = todayOf(now);
                 const auto days = NetworkDays(*db, name, today - span + 1, nowMs(now), *cache);
                 return Reply::OK(anomalies(
                     days, NetworkReadings(*db, name, today - s->moved_days - 1), today, *s));
               }}));
  endpoint::Register(odd, {&router});
}

}  // namespace orvo::forecast
