#include "geo/map.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/failure.h"
#include "core/localtime.h"
#include "dashboard/frontend.h"
#include "forecast/forecast.h"
#include "status/topology.h"
#include "users/access.h"

namespace orvo::geo {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Param;
using http::Request;
using http::ResponseWriter;
using storage::NumberOf;

bool placed(const forecast::ReadingDay& d) {
  return d.latitude && d.longitude && (*d.latitude != 0 || *d.longitude != 0) &&
         std::abs(*d.latitude) <= 90 && std::abs(*d.longitude) <= 180;
}

// What the map reads of a network's readings: the days of the moved rule's window by device
// row id (oldest first), and the latest position of every device that has one.
struct Readings {
  std::unordered_map<int64_t, std::vector<forecast::ReadingDay>> recent;
  std::unordered_map<int64_t, LatLon> latest;
};

// The readings of the devices of `network` from day `first` on; then, for the devices of `ids`
// without a position since, the latest they had before.
Readings readings(storage::Operator& db, const std::string& network, int64_t first,
                  const std::vector<int64_t>& ids) {
  Readings out;
  const storage::Rows rows = storage::Query(
      db,
      "SELECT r.device_id,r.date,r.updated,r.latitude,r.longitude FROM orvo_readings r JOIN "
      "orvo_devices d ON d.id=r.device_id WHERE d.network=? AND r.date>=? ORDER BY "
      "r.device_id,r.date",
      network, forecast::DayKey(first));
  for (const auto& row : rows.rows) {
    const auto id = NumberOf(row[0]), at = NumberOf(row[2]);
    const auto day = row[1] ? forecast::DayNumber(*row[1]) : std::nullopt;
    if (!id || !at || !day) continue;
    forecast::ReadingDay d;
    d.day = *day;
    d.at = d.clock_at = static_cast<int64_t>(*at);
    d.latitude = NumberOf(row[3]), d.longitude = NumberOf(row[4]);
    const auto dev = static_cast<int64_t>(*id);
    if (placed(d)) out.latest[dev] = {*d.latitude, *d.longitude};
    out.recent[dev].push_back(d);
  }
  std::vector<int64_t> older;
  for (int64_t id : ids)
    if (!out.latest.count(id)) older.push_back(id);
  // Devices silent for longer stand where they last reported: their latest placed day before.
  constexpr size_t kBatch = 500;
  for (size_t from = 0; from < older.size(); from += kBatch) {
    std::string sql =
        "SELECT r.device_id,r.latitude,r.longitude FROM orvo_readings r JOIN (SELECT "
        "device_id,MAX(date) date FROM orvo_readings WHERE latitude IS NOT NULL AND longitude IS "
        "NOT NULL AND (latitude<>0 OR longitude<>0) AND latitude BETWEEN -90 AND 90 AND "
        "longitude BETWEEN -180 AND 180 AND date<? AND device_id IN (";
    std::vector<storage::Value> args{storage::Value(forecast::DayKey(first))};
    for (size_t i = from; i < std::min(older.size(), from + kBatch); ++i) {
      sql += i == from ? "?" : ",?";
      args.emplace_back(older[i]);
    }
    sql += ") GROUP BY device_id) m ON m.device_id=r.device_id AND m.date=r.date";
    for (const auto& row : storage::Query(db, sql, std::span<const storage::Value>(args)).rows) {
      const auto id = NumberOf(row[0]), lat = NumberOf(row[1]), lon = NumberOf(row[2]);
      if (id && lat && lon) out.latest[static_cast<int64_t>(*id)] = {*lat, *lon};
    }
  }
  return out;
}

// Whether `d` or a device above it in `bySkavID` is on the ignore list; a cycle ends the walk.
bool ignoredUp(const status::device& d,
               const std::unordered_map<int64_t, const status::device*>& bySkavID) {
  std::set<int64_t> seen;
  for (const status::device* at = &d; at && seen.insert(at->SkavID).second;) {
    if (at->Ignore == 1) return true;
    auto p = at->Parent > 0 ? bySkavID.find(at->Parent) : bySkavID.end();
    at = p == bySkavID.end() ? nullptr : p->second;
  }
  return false;
}

double rounded(double degrees) { return std::round(degrees * 1e7) / 1e7; }

// Compact JSON, written straight into a string: a map of thousands of devices is sent to phones.
// Texts of printable ASCII go as they are; any other through nlohmann (escapes, invalid UTF-8
// replaced).
void quoted(std::string& out, std::string_view v) {
  const bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += v;
  out += '"';
}

void number(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void writeDevice(std::string& out, const MapDevice& m) {
  const status::device& d = *m.device;
  out += "{\"id\":" + std::to_string(d.ID) + ",\"ident\":" + std::to_string(d.SkavID);
  out += ",\"alias\":", quoted(out, d.UserSN);
  out += ",\"network\":", quoted(out, d.Network);
  out += ",\"category\":", quoted(out, d.Category);
  out += ",\"type\":", quoted(out, d.Type);
  out += ",\"parent\":" + std::to_string(d.Parent);
  if (m.position) {
    out += ",\"latitude\":", number(out, rounded(m.position->lat));
    out += ",\"longitude\":", number(out, rounded(m.position->lon));
  }
  out += ",\"state\":", quoted(out, m.state);
  out += ",\"problems\":[";
  for (size_t i = 0; i < m.problems.size(); ++i) {
    if (i) out += ',';
    quoted(out, m.problems[i]);
  }
  out += "],\"due\":";
  if (m.due) {
    quoted(out, *m.due);
  } else {
    out += "null";
  }
  out += ",\"due_what\":", quoted(out, m.due_what);
  out += m.moved ? ",\"moved\":true}" : ",\"moved\":false}";
}

// `body` gzip-compressed (fastest level: a large map is compressed on every request).
std::string gzipped(const std::string& body) {
  z_stream z{};
  Assert(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
         "deflateInit2 failed");
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  Assert(done == Z_STREAM_END, "deflate failed: %d", done);
  return out;
}

// The reply envelope {"code": 200, "data": `payload`} in compact form, compressed when the
// client takes gzip.
void send(ResponseWriter& w, const Request& r, const std::string& payload) {
  std::string body = "{\"code\":200,\"data\":" + payload + "}";
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Vary", "Accept-Encoding");
  if (dashboard::AcceptsCoding(r.header, "gzip")) {
    w.Header().Set("Content-Encoding", "gzip");
    body = gzipped(body);
  }
  w.WriteHeader(200);
  w.WriteOwned(std::move(body));
}

// What a network's map takes from its readings and daily rows, which change with heartbeats,
// not with the moment of asking (slowPart says when it is read again).
struct Slow {
  std::unordered_map<int64_t, LatLon> positions;  // by device row id, as reported (WGS-84)
  std::unordered_set<int64_t> moved, known;       // row ids
  std::unordered_map<int64_t, std::pair<std::string, std::string>> due;  // date, what
  int64_t today = 0;
  std::chrono::steady_clock::time_point read;
};

// What every request shares.
struct Service {
  std::shared_ptr<storage::Operator> db;
  std::shared_ptr<status::DeviceCache> cache;
  Settings settings;
  forecast::Settings forecasts;
  Moment now;
  forecast::DayCache days;  // the forecast's kept daily readings
  int span = 0;             // days of daily rows the forecast reads
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const Slow>> slow;  // guarded by mu
  std::set<std::string> refreshing;  // guarded by mu: networks a worker reads again
  // guarded by mu: the worker of each network that had one; last, so that they end (joined)
  // before what they use goes
  std::map<std::string, std::jthread> workers;

  status::Clock::time_point moment() const { return now ? now() : status::Clock::now(); }

  std::shared_ptr<const Slow> readSlow(const std::string& name, const status::devices& list,
                                       int64_t today, int64_t ms) {
    auto out = std::make_shared<Slow>();
    out->today = today;
    out->read = std::chrono::steady_clock::now();
    std::vector<int64_t> ids;
    for (const status::device& d : list) {
      ids.push_back(d.ID);
      out->known.insert(d.ID);
    }
    Readings read = readings(*db, name, today - forecasts.moved_days - 1, ids);
    out->positions = std::move(read.latest);
    // Only the moved rule of the reading rules.
    forecast::Settings movedOnly = forecasts;
    movedOnly.clock_on = movedOnly.reboot_on = false;
    for (const status::device& d : list) {
      auto r = read.recent.find(d.ID);
      if (r == read.recent.end()) continue;
      for (const forecast::Anomaly& a :
           forecast::ReadingAnomalies(r->second, today, d.Category == "camera", movedOnly))
        if (a.rule == "moved") out->moved.insert(d.ID);
    }
    std::vector<forecast::NetworkDevice> kept;
    for (const forecast::Due& d : forecast::CachedDue(*db, name, today - span + 1, ms, today,
                                                      settings.due_days, forecasts, days, kept))
      out->due.emplace(d.device->identity.ID, std::pair(forecast::IsoDate(d.on), d.what));
    return out;
  }

  // The readings part of the kept network `net` (named `name`): as kept while fresh; while only
  // old, as kept too, and a worker reads it again for the requests that follow; read now when
  // there is none for the day or the network has a device it does not know, or with `refresh` 0.
  std::shared_ptr<const Slow> slowPart(const std::string& name,
                                       const std::shared_ptr<const status::KeptNetwork>& net,
                                       int64_t today, int64_t ms) {
    const status::devices& list = net->days.at(0);
    std::unique_lock lock(mu);
    auto it = slow.find(name);
    const std::shared_ptr<const Slow> have = it == slow.end() ? nullptr : it->second;
    lock.unlock();
    const bool usable = have && have->today == today &&
                        std::all_of(list.begin(), list.end(), [&](const status::device& d) {
                          return have->known.count(d.ID) > 0;
                        });
    if (usable && std::chrono::steady_clock::now() - have->read < settings.refresh) return have;
    if (usable && settings.refresh.count() > 0) {
      lock.lock();
      // The worker before it has left `refreshing`, so replacing it joins a thread that ends.
      if (refreshing.insert(name).second) {
        workers[name] = std::jthread([this, name, net, today, ms] {
          Catch([&] {
            auto out = readSlow(name, net->days.at(0), today, ms);
            std::lock_guard done(mu);
            slow[name] = std::move(out);
          });
          std::lock_guard done(mu);
          refreshing.erase(name);
        });
      }
      return have;
    }
    auto out = readSlow(name, list, today, ms);
    lock.lock();
    slow[name] = out;
    return out;
  }

  // The map devices of the kept network `net` (named `name`) at `at`, in SkavID order.
  std::vector<MapDevice> network(const std::string& name,
                                 const std::shared_ptr<const status::KeptNetwork>& net,
                                 status::Clock::time_point at) {
    const status::devices& list = net->days.at(0);
    const int64_t ms = status::msOf(at);
    const int64_t today = *forecast::DayNumber(DayText(ms));
    const auto part = slowPart(name, net, today, ms);
    std::unordered_map<int64_t, const status::device*> bySkavID;
    for (const status::device& d : list) bySkavID.emplace(d.SkavID, &d);
    std::vector<MapDevice> out;
    out.reserve(list.size());
    for (const status::device& d : list) {
      MapDevice m;
      m.device = &d;
      const bool ignored = ignoredUp(d, bySkavID);
      m.state = StateOf(d, ignored, at);
      if (status::lostAt(d, at)) m.problems.push_back("lost_contact");
      for (const std::string& code : d.Errors)
        if (code != "lost_contact") m.problems.push_back(code);
      if (auto p = part->positions.find(d.ID); p != part->positions.end())
        m.position = settings.gcj02 ? ToGcj02(p->second) : p->second;
      if (auto it = part->due.find(d.ID); it != part->due.end()) {
        m.due = it->second.first;
        m.due_what = it->second.second;
      }
      m.moved = !ignored && part->moved.count(d.ID) > 0;
      out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](const MapDevice& a, const MapDevice& b) {
      return a.device->SkavID < b.device->SkavID;
    });
    return out;
  }

  // The reply's payload.
  std::string payload(const std::vector<std::vector<MapDevice>>& networks) const {
    size_t n = 0;
    for (const auto& list : networks) n += list.size();
    std::string out;
    out.reserve(260 * n + 256);
    out += "{\"tiles\":";
    if (settings.tiles.empty()) {
      out += "null";
    } else {
      out += "{\"url\":", quoted(out, settings.tiles);
      out += ",\"attribution\":", quoted(out, settings.attribution);
      out += '}';
    }
    out += ",\"datum\":", quoted(out, settings.gcj02 ? "gcj02" : "wgs84");
    for (const bool placed : {true, false}) {
      out += placed ? ",\"devices\":[" : "],\"unplaced\":[";
      bool first = true;
      for (const auto& list : networks) {
        for (const MapDevice& m : list) {
          if (m.position.has_value() != placed) continue;
          if (!first) out += ',';
          first = false;
          writeDevice(out, m);
        }
      }
    }
    out += "]}";
    return out;
  }
};

std::vector<std::string> visibleNetworks(storage::Operator& db, const std::string* name) {
  std::vector<std::string> out;
  const storage::Rows rows =
      name ? storage::Query(db, "SELECT name FROM orvo_networks WHERE hidden=0 AND name=?", *name)
           : storage::Query(db, "SELECT name FROM orvo_networks WHERE hidden=0 ORDER BY name");
  for (const auto& row : rows.rows)
    if (row[0]) out.push_back(*row[0]);
  return out;
}

std::vector<std::string> keptDays(status::Clock::time_point at) {
  const int64_t ms = status::msOf(at);
  return {DayText(ms), DayText(ms - 24 * 3600 * 1000)};
}

}  // namespace

std::string StateOf(const status::device& d, bool ignored, status::Clock::time_point now) {
  if (ignored) return "ignored";
  const uint8_t level = status::contactLevel(d.Updated, now);
  if (level >= 2) return "lost";
  if (std::any_of(d.Errors.begin(), d.Errors.end(),
                  [](const std::string& c) { return c != "lost_contact"; }))
    return "problem";
  return level == 1 ? "late" : "ok";
}

void RegisterMap(endpoint::Router& router, const endpoint::GuardAction& guard,
                 std::shared_ptr<storage::Operator> db, std::shared_ptr<status::DeviceCache> cache,
                 Settings settings, forecast::Settings forecasts, Moment now) {
  Assert(db != nullptr, "RegisterMap: no server database");
  Assert(cache != nullptr, "RegisterMap: no device cache");
  auto s = std::make_shared<Service>();
  s->db = std::move(db);
  s->cache = std::move(cache);
  s->settings = std::move(settings);
  s->forecasts = forecasts;
  s->now = std::move(now);
  // The days the forecast endpoints read, so that the due dates agree with their due list.
  s->span = std::max(forecasts.window_days, forecasts.storm_median_days + 2);
  Param token = Param::Text("t").Help("访问令牌");

  auto one = endpoint::New("/api/network/map/{name}");
  one->Handle(Handler("GET")
                  .Help("获取网络的设备地图")
                  .WithParams({token, Param::Text("name").Help("网络名称")})
                  .Actions({guard, [s](Args& args, ResponseWriter& w, Request& r) -> ActionResult {
                              const std::string name = args.Get<std::string>("name");
                              if (visibleNetworks(*s->db, &name).empty())
                                Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
                              const auto at = s->moment();
                              const auto net = s->cache->Network(keptDays(at), name, at);
                              std::vector<std::vector<MapDevice>> lists;
                              if (net) lists.push_back(s->network(name, net, at));
                              send(w, r, s->payload(lists));
                              return std::monostate{};
                            }}));
  endpoint::Register(one, {&router});

  auto all = endpoint::New("/api/map");
  all->Handle(Handler("GET")
                  .Help("获取全部网络的设备地图")
                  .WithParams({token})
                  .Actions({guard, [s](Args& args, ResponseWriter& w, Request& r) -> ActionResult {
                              const auto at = s->moment();
                              const auto nets = s->cache->Networks(keptDays(at), at);
                              const users::Scope& scope = users::ScopeOf(args);
                              std::vector<std::vector<MapDevice>> lists;
                              for (const std::string& name : visibleNetworks(*s->db, nullptr)) {
                                if (!scope.Sees(name)) continue;
                                auto it = nets->find(name);
                                if (it != nets->end())
                                  lists.push_back(s->network(name, it->second, at));
                              }
                              send(w, r, s->payload(lists));
                              return std::monostate{};
                            }}));
  endpoint::Register(all, {&router});
}

}  // namespace orvo::geo
