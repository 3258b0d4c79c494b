// The trip list: what the next trip to a network must do, by station in tree order.

#include "visits/trip.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "dashboard/csv.h"
#include "status/topology.h"

namespace orvo::visits {

namespace {

using detail::Json;
using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;

// The health codes a field visit deals with; a lost device's readings are old, so it counts
// as lost only.
constexpr const char* kProblems[] = {"lost_contact", "low_battery", "bad_sd", "low_storage"};

std::vector<std::string> problemsOf(const model::device& d) {
  if (d.Errors.count("lost_contact")) return {"lost_contact"};
  std::vector<std::string> out;
  for (const char* code : kProblems)
    if (d.Errors.count(code)) out.emplace_back(code);
  return out;
}

// Day counts by SkavID from rows of (skavid, date) texts.
std::unordered_map<int64_t, int64_t> daysBySkavid(const storage::Rows& rows) {
  std::unordered_map<int64_t, int64_t> out;
  for (const auto& row : rows.rows) {
    if (!row[0] || !row[1]) continue;
    const auto day = forecast::DayNumber(*row[1]);
    if (!day) continue;
    const int64_t skavid = std::stoll(*row[0]);
    auto [it, fresh] = out.emplace(skavid, *day);
    if (!fresh) it->second = std::max(it->second, *day);
  }
  return out;
}

Json deviceJson(const model::device& d) {
  return {{"id", d.ID},     {"ident", d.SkavID},      {"alias", d.UserSN},
          {"type", d.Type}, {"category", d.Category}, {"parent", d.Parent}};
}

Json tripDeviceJson(const TripDevice& t) {
  Json j = deviceJson(t.identity);
  Json due = Json::array(), anomalies = Json::array();
  for (const Low& l : t.due) due.push_back({{"what", l.what}, {"date", forecast::IsoDate(l.on)}});
  for (const forecast::Anomaly& a : t.anomalies)
    anomalies.push_back(
        {{"rule", a.rule}, {"since", forecast::IsoDate(a.since)}, {"detail", a.detail}});
  j["due"] = std::move(due);
  j["problems"] = t.problems;
  j["anomalies"] = std::move(anomalies);
  j["last_visit"] = t.last_visit ? Json(forecast::IsoDate(*t.last_visit)) : Json();
  j["stale"] = t.stale;
  j["battery"] = t.battery;
  j["sd"] = t.sd;
  return j;
}

Json tripJson(const std::string& network, int64_t date, int64_t today,
              const std::vector<TripStop>& stops) {
  Json list = Json::array();
  int devices = 0, batteries = 0, cards = 0;
  for (const TripStop& s : stops) {
    Json ds = Json::array();
    for (const TripDevice& d : s.devices) ds.push_back(tripDeviceJson(d));
    devices += static_cast<int>(s.devices.size());
    batteries += s.batteries;
    cards += s.cards;
    list.push_back({{"station", s.station ? deviceJson(*s.station) : Json()},
                    {"devices", std::move(ds)},
                    {"batteries", s.batteries},
                    {"sd_cards", s.cards}});
  }
  return {{"network", network},
          {"date", forecast::IsoDate(date)},
          {"days", date - today},
          {"stations", std::move(list)},
          {"totals",
           {{"stations", stops.size()},
            {"devices", devices},
            {"batteries", batteries},
            {"sd_cards", cards}}}};
}

void tripCsv(ResponseWriter& w, const std::string& network, int64_t date,
             const std::vector<TripStop>& stops) {
  dashboard::CsvWriter csv(w, Sprintf("trip-%s-%s.csv", network, forecast::DayKey(date)));
  for (const char* column :
       {"station", "station_alias", "ident", "alias", "type", "battery_due", "sd_due", "problems",
        "anomalies", "last_visit", "batteries", "sd_cards"})
    csv.Text(column);
  if (!csv.EndRow()) return;
  for (const TripStop& s : stops) {
    for (const TripDevice& d : s.devices) {
      if (s.station)
        csv.Number(s.station->SkavID).Text(s.station->UserSN);
      else
        csv.Empty().Empty();
      csv.Number(d.identity.SkavID).Text(d.identity.UserSN).Text(d.identity.Type);
      for (const char* what : {"battery", "sd"}) {
        auto l =
            std::find_if(d.due.begin(), d.due.end(), [&](const Low& x) { return x.what == what; });
        if (l == d.due.end())
          csv.Empty();
        else
          csv.Text(forecast::IsoDate(l->on));
      }
      std::set<std::string> problems(d.problems.begin(), d.problems.end()), rules;
      if (d.stale) problems.insert("not_visited");
      for (const forecast::Anomaly& a : d.anomalies) rules.insert(a.rule);
      csv.Words(problems).Words(rules);
      if (d.last_visit)
        csv.Text(forecast::IsoDate(*d.last_visit));
      else
        csv.Empty();
      csv.Number(int64_t{d.battery}).Number(int64_t{d.sd});
      if (!csv.EndRow()) return;
    }
  }
}

}  // namespace

std::vector<TripStop> TripList(storage::Operator& db, status::DeviceCache& devices,
                               forecast::DayCache& days, const std::string& network, int64_t date,
                               int64_t today, status::Clock::time_point now,
                               const forecast::Settings& fs, const Settings& s) {
  const int64_t nowMs = status::msOf(now);
  const auto kept = devices.Network({DayText(nowMs), DayText(nowMs - 86400000)}, network, now);
  if (!kept) return {};

  // What runs low by the date and the anomalies now, from the daily rows.
  const int span = std::max(fs.window_days, fs.storm_median_days + 2);
  std::vector<forecast::NetworkDevice> dueDevices;
  std::unordered_map<int64_t, std::vector<Low>> due;
  for (const forecast::Due& d :
       forecast::CachedDue(db, network, today - span + 1, nowMs, today,
                           static_cast<int>(date - today), fs, days, dueDevices))
    due[d.device->identity.SkavID].push_back(Low{d.what, d.on});
  const auto series = forecast::NetworkDays(db, network, today - span + 1, nowMs, days);
  const auto readings = forecast::NetworkReadings(db, network, today - fs.moved_days - 1);
  static const std::vector<forecast::ReadingDay> kNone;
  std::unordered_map<int64_t, std::vector<forecast::Anomaly>> odd;
  std::set<int64_t> ignored;  // listed, or below a listed station
  for (const forecast::NetworkDevice& d : series) {
    if (d.ignored) ignored.insert(d.identity.SkavID);
    if (d.ignored) continue;
    const bool camera = d.identity.Category == "camera";
    std::vector<forecast::Anomaly> found;
    if (camera) found = forecast::DailyAnomalies(d.days, today, fs);
    const auto r = readings.find(d.identity.ID);
    for (forecast::Anomaly& a :
         forecast::ReadingAnomalies(r == readings.end() ? kNone : r->second, today, camera, fs))
      found.push_back(std::move(a));
    if (!found.empty()) odd[d.identity.SkavID] = std::move(found);
  }

  // The last visit of each device or station (a dismissed proposal was none), and each
  // device's first reported day, which stands for its deployment when it has no visit.
  std::unordered_map<int64_t, int64_t> visited, first;
  if (s.stale_days > 0) {
    visited = daysBySkavid(storage::Query(
        db,
        "SELECT skavid,MAX(date) FROM orvo_visits WHERE network=? AND state<>'dismissed' AND "
        "date<=? GROUP BY skavid",
        network, forecast::DayKey(date)));
    first = daysBySkavid(
        storage::Query(db,
                       "SELECT d.skavid,MIN(h.date) FROM orvo_devices d JOIN orvo_heartbeats h ON "
                       "h.device_id=d.id WHERE d.network=? GROUP BY d.id,d.skavid",
                       network));
  }

  status::devices tree = kept->tree, waifs = kept->waifs;
  status::applyTime(tree, now);
  status::applyTime(waifs, now);
  std::vector<TripStop> stops;
  TripStop unplaced;
  // Depth first in tree order: a station opens its stop, the devices below it join it. Stops
  // are named by index (SIZE_MAX: the unplaced), as a station further down adds to `stops`.
  auto stopAt = [&](size_t i) -> TripStop& { return i == SIZE_MAX ? unplaced : stops[i]; };
  std::function<void(const model::device&, size_t)> walk = [&](const model::device& d,
                                                               size_t stop) {
    if (d.Ignore || ignored.count(d.SkavID)) return;
    if (d.Category == "station") {
      stops.push_back(TripStop{d, {}, 0, 0});
      stops.back().station->Children.clear();
      stop = stops.size() - 1;
    }
    TripStop& here = stopAt(stop);
    TripDevice t;
    t.identity = d;
    t.identity.Children.clear();
    if (auto it = due.find(d.SkavID); it != due.end()) t.due = it->second;
    t.problems = problemsOf(d);
    if (auto it = odd.find(d.SkavID); it != odd.end()) t.anomalies = it->second;
    if (s.stale_days > 0) {
      std::optional<int64_t> last;
      for (int64_t key : {d.SkavID, here.station ? here.station->SkavID : d.SkavID})
        if (auto it = visited.find(key); it != visited.end())
          last = std::max(last.value_or(it->second), it->second);
      if (!last)
        if (auto it = first.find(d.SkavID); it != first.end()) last = it->second;
      t.last_visit = last;
      t.stale = last && date - *last > s.stale_days;
    }
    auto has = [&](const char* what) {
      return std::any_of(t.due.begin(), t.due.end(), [&](const Low& l) { return l.what == what; });
    };
    auto problem = [&](const char* code) {
      return std::find(t.problems.begin(), t.problems.end(), code) != t.problems.end();
    };
    t.battery = has("battery") || problem("low_battery");
    t.sd = has("sd") || problem("bad_sd") || problem("low_storage");
    if (!t.due.empty() || !t.problems.empty() || !t.anomalies.empty() || t.stale) {
      here.batteries += t.battery;
      here.cards += t.sd;
      here.devices.push_back(std::move(t));
    }
    for (const model::device& c : d.Children) walk(c, stop);
  };
  for (const model::device& d : tree) walk(d, SIZE_MAX);
  for (const model::device& d : waifs) walk(d, SIZE_MAX);
  std::erase_if(stops, [](const TripStop& s) { return s.devices.empty(); });
  if (!unplaced.devices.empty()) stops.push_back(std::move(unplaced));
  return stops;
}

void RegisterTrip(endpoint::Router& router, const endpoint::GuardAction& guard, storage::DB db,
                  std::shared_ptr<status::DeviceCache> devices,
                  std::shared_ptr<const forecast::Settings> fs, Settings settings,
                  forecast::Moment now) {
  Assert(devices != nullptr, "RegisterTrip: no device cache");
  auto days = std::make_shared<forecast::DayCache>();
  auto trip = endpoint::New("/api/network/trip/{name}");
  trip->Handle(
      Handler("GET")
          .Help("获取出行清单：到指定日期需更换电池或存储卡、现有问题、久未访问的设备，按基站分组")
          .WithParams({Param::Text("t").Help("访问令牌"),
                       Param::Text("name").Help("网络名称（加.csv为CSV格式）"),
                       Param::Text("date").Help("出行日期YYYYMMDD，默认今天")})
          .Actions({guard,
                    [db, devices, days, fs, settings, now](Args& args, ResponseWriter& w,
                                                           Request&) -> ActionResult {
                      std::string name = args.Get<std::string>("name");
                      const bool csv = name.ends_with(".csv");
                      if (csv) name.resize(name.size() - 4);
                      if (!storage::Scan(storage::Query(
                              *db, "SELECT 1 FROM orvo_networks WHERE name=?", name)))
                        Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
                      const auto at = now ? now() : status::Clock::now();
                      const int64_t today = *forecast::DayNumber(DayText(status::msOf(at)));
                      int64_t date = today;
                      if (const std::string text = args.Get<std::string>("date"); !text.empty()) {
                        const auto day = forecast::DayNumber(text);
                        if (!day) return Reply::Msg(400, "date应为YYYYMMDD格式的日期");
                        date = *day;
                      }
                      if (date < today || date > today + 365)
                        return Reply::Msg(400, "出行日期应在今天至一年内");
                      const auto stops =
                          TripList(*db, *devices, *days, name, date, today, at, *fs, settings);
                      if (csv) {
                        tripCsv(w, name, date, stops);
                        return std::monostate{};
                      }
                      return Reply::OK(tripJson(name, date, today, stops));
                    }}));
  endpoint::Register(trip, {&router});
}

}  // namespace orvo::visits
