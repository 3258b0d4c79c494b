// The deployment downloads of a network: Camtrap DP deployments.csv and datapackage.json, and the
// camtrapR camera operation table.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "core/read_ahead.h"
#include "dashboard/csv.h"
#include "deployments/deployments.h"
#include "status/rows.h"
#include "users/access.h"

namespace orvo::deployments {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::CheckResult;
using endpoint::Handler;
using endpoint::Param;
using http::Request;
using http::ResponseWriter;

// Days of an export, at most (as the effort download).
constexpr int64_t kMaxDays = 400;
// Cameras whose other readings one statement reads.
constexpr size_t kReadingBatch = 16;

constexpr const char* kProfile =
    "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0/camtrap-dp-profile.json";
constexpr const char* kDeploymentsSchema =
    "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0/deployments-table-schema.json";

CheckResult checkDay(const std::any& value) {
  const std::string& text = std::any_cast<const std::string&>(value);
  return forecast::DayNumber(text) ? CheckResult::Pass()
                                   : CheckResult::Fail("%[2]s不是合法的日期", text);
}

// The request's range, refused when reversed or longer than kMaxDays.
std::vector<std::string> rangeOf(const Args& args) {
  const std::string from = args.Get<std::string>("from"), to = args.Get<std::string>("to");
  const int64_t span = *forecast::DayNumber(to) - *forecast::DayNumber(from) + 1;
  if (span < 1) Raise(ErrorKind::kInvalidInput, "结束日期%s早于开始日期%s", to, from);
  if (span > kMaxDays) Raise(ErrorKind::kInvalidInput, "日期范围最多%d天", kMaxDays);
  return status::daysBetween(from, to);
}

// The network of the path segment "<name><suffix>" and its title; 404 for another segment or a
// network that does not exist.
std::pair<std::string, std::string> networkOf(storage::Operator& db, const std::string& segment,
                                              std::string_view suffix) {
  std::string name =
      segment.ends_with(suffix) ? segment.substr(0, segment.size() - suffix.size()) : std::string();
  std::string title;
  if (name.empty() ||
      !storage::Scan(storage::Query(db, "SELECT title FROM orvo_networks WHERE name=?", name),
                     title))
    Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
  return {std::move(name), std::move(title)};
}

std::string marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::optional<double> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A camera of the export with where it stands.
struct Camera {
  status::device dev;
  std::string location_id, location_name;  // its station's, or its own without one
  std::vector<Visit> visits;               // confirmed, covering it, oldest first
};

// What the exports know of one camera's deployment beyond its days.
struct Placed {
  std::optional<double> latitude, longitude;
  std::optional<bool> clock_off;  // unknown without a clock reading
  std::string serial;
};

// One camera, its effort on each day of the range and its deployments.
struct CameraDays {
  const Camera& camera;
  const std::vector<status::EffortDay>& days;
  std::vector<Deployment> deployments;
  std::vector<Placed> placed;  // by deployment
};

// The other readings of a batch of cameras, by device row id.
using Readings = std::map<int64_t, std::vector<forecast::ReadingDay>>;

Readings readingsOf(storage::Operator& db, const std::vector<Camera>& cams, size_t at, size_t n,
                    const std::vector<std::string>& days) {
  std::vector<storage::Value> args;
  for (size_t i = at; i < at + n; ++i) args.emplace_back(cams[i].dev.ID);
  args.emplace_back(days.front());
  args.emplace_back(days.back());
  Readings out;
  for (const auto& row :
       storage::Query(db,
                      "SELECT device_id,date,updated,rtc_time,rtc_at,latitude,"
                      "longitude FROM orvo_readings WHERE device_id IN (" +
                          marks(n) + ") AND date>=? AND date<=? ORDER BY device_id,date",
                      args)
           .rows) {
    const auto id = number(row[0]), at_ms = number(row[2]);
    const auto day = row[1] ? forecast::DayNumber(*row[1]) : std::nullopt;
    if (!id || !at_ms || !day) continue;
    forecast::ReadingDay& d = out[static_cast<int64_t>(*id)].emplace_back();
    d.day = *day;
    d.at = static_cast<int64_t>(*at_ms);
    if (const auto c = number(row[3])) d.clock = static_cast<int64_t>(*c);
    d.clock_at = static_cast<int64_t>(number(row[4]).value_or(*at_ms));
    d.latitude = number(row[5]);
    d.longitude = number(row[6]);
  }
  return out;
}

// The position, clock and serial of a deployment from its days and the camera's readings.
Placed placedOf(const Deployment& dep, const std::vector<status::EffortDay>& days,
                const std::vector<forecast::ReadingDay>& readings,
                const forecast::Settings& clock) {
  Placed p;
  const int64_t first = *forecast::DayNumber(days[dep.first].date),
                last = *forecast::DayNumber(days[dep.last].date);
  std::vector<double> lat, lon;
  for (const forecast::ReadingDay& r : readings) {
    if (r.day < first || r.day > last) continue;
    if (r.latitude && r.longitude && (*r.latitude != 0 || *r.longitude != 0)) {
      lat.push_back(*r.latitude);
      lon.push_back(*r.longitude);
    }
    if (clock.clock_on && r.clock) {
      // The clock rule of the anomaly list, judged on this day alone.
      bool off = false;
      for (const forecast::Anomaly& a : forecast::ReadingAnomalies({r}, r.day, true, clock))
        off = off || a.rule == "clock";
      p.clock_off = p.clock_off.value_or(false) || off;
    }
  }
  if (!lat.empty()) {
    p.latitude = median(lat);
    p.longitude = median(lon);
  }
  for (size_t i = dep.last + 1; i-- > dep.first;) {
    if (!days[i].serial.empty()) {
      p.serial = days[i].serial;
      break;
    }
  }
  return p;
}

// The cameras of `network` in row-id order, with their locations and the confirmed visits of
// `days` that cover them.
std::vector<Camera> camerasOf(storage::Operator& db, const std::string& network,
                              const std::vector<std::string>& days) {
  const status::devices all = status::detail::deviceRows(
      db, " WHERE d.network=?", std::vector<storage::Value>{network}, status::Clock::now());
  std::map<int64_t, const status::device*> stations;
  for (const status::device& d : all) {
    if (d.Category == "station") stations[d.SkavID] = &d;
  }
  std::map<std::string, std::vector<Visit>> visits;  // by the visited device's SkavID
  for (const auto& row :
       storage::Query(db,
                      "SELECT skavid,at,purpose,crew FROM orvo_visits WHERE network=? AND "
                      "state='confirmed' AND date>=? AND date<=? ORDER BY at,id",
                      network, days.front(), days.back())
           .rows) {
    visits[row[0].value_or("")].push_back(Visit{static_cast<int64_t>(number(row[1]).value_or(0)),
                                                row[2].value_or(""), row[3].value_or("")});
  }
  std::vector<Camera> out;
  for (const status::device& d : all) {
    if (d.Category != "camera") continue;
    Camera& c = out.emplace_back();
    c.dev = d;
    const auto st = d.Parent > 0 ? stations.find(d.Parent) : stations.end();
    const status::device& at = st == stations.end() ? d : *st->second;
    c.location_id = std::to_string(at.SkavID);
    c.location_name = at.UserSN.empty() ? c.location_id : at.UserSN;
    for (const int64_t who : {d.SkavID, d.Parent}) {
      const auto v = visits.find(std::to_string(who));
      if (who > 0 && v != visits.end())
        c.visits.insert(c.visits.end(), v->second.begin(), v->second.end());
    }
    std::stable_sort(c.visits.begin(), c.visits.end(),
                     [](const Visit& a, const Visit& b) { return a.at < b.at; });
  }
  return out;
}

// Calls `visit` for each camera of `network` that has a deployment within `days`, in row-id
// order; `visit` returns false to stop. The cameras' other readings are read a batch ahead.
void eachCamera(storage::Operator& db, const std::string& network,
                const std::vector<std::string>& days, const forecast::Settings& clock,
                const std::function<bool(const CameraDays&)>& visit) {
  const std::vector<Camera> cams = camerasOf(db, network, days);
  status::devices devs;
  devs.reserve(cams.size());
  for (const Camera& c : cams) devs.push_back(c.dev);

  size_t next = 0;  // the first camera of the next batch of readings
  ReadAhead<std::pair<size_t, Readings>> ahead(
      1, [&]() -> std::optional<std::pair<size_t, Readings>> {
        if (next >= cams.size()) return std::nullopt;
        const size_t at = next, n = std::min(kReadingBatch, cams.size() - at);
        next += n;
        return std::make_pair(at + n, readingsOf(db, cams, at, n, days));
      });
  Readings readings;
  size_t readTo = 0;  // cameras before this index have had their readings
  size_t i = 0;
  static const std::vector<forecast::ReadingDay> kNone;
  const int64_t now = NowMs();
  status::visitEffort(db, devs, days, [&](const status::device&, const auto& effort) {
    const Camera& cam = cams[i++];
    while (i > readTo) {
      auto batch = ahead.Next();
      Assert(batch.has_value(), "readings of camera %d missing", cam.dev.ID);
      readTo = batch->first;
      readings = std::move(batch->second);
    }
    CameraDays cd{cam, effort, Cut(effort, cam.visits, now), {}};
    if (cd.deployments.empty()) return true;
    const auto r = readings.find(cam.dev.ID);
    for (const Deployment& dep : cd.deployments)
      cd.placed.push_back(placedOf(dep, effort, r == readings.end() ? kNone : r->second, clock));
    return visit(cd);
  });
}

std::string isoDay(const std::string& day) {
  return day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6);
}

// A moment as ISO 8601 local time with the zone's offset, to the second.
std::string isoTime(int64_t ms) {
  return Rfc3339(status::Clock::time_point(std::chrono::seconds(ms / 1000)));
}

// The dated periods of `problems` as one comment.
std::string comment(const std::vector<Problem>& problems) {
  std::string out;
  for (const Problem& p : problems) {
    out += out.empty() ? "not working: " : "; ";
    out += isoDay(p.from) + "/" + isoDay(p.to);
    for (size_t k = 0; k < p.why.size(); ++k) out += (k ? ", " : " (") + p.why[k];
    out += ")";
  }
  return out;
}

void deploymentsCsv(storage::Operator& db, ResponseWriter& w, const std::string& network,
                    const std::vector<std::string>& days, const forecast::Settings& clock) {
  dashboard::CsvWriter csv(w, "deployments.csv");
  for (const Field& f : CamtrapFields()) csv.Text(f.name);
  if (!csv.EndRow()) return;
  eachCamera(db, network, days, clock, [&](const CameraDays& c) {
    std::string previous;
    int repeat = 1;
    for (size_t k = 0; k < c.deployments.size(); ++k) {
      const Deployment& d = c.deployments[k];
      const Placed& p = c.placed[k];
      // <SkavID>-<first day>, numbered on when two start on one day.
      std::string id = Sprintf("%d-%s", c.camera.dev.SkavID, c.days[d.first].date);
      repeat = id == previous ? repeat + 1 : 1;
      previous = id;
      if (repeat > 1) id += Sprintf("-%d", repeat);
      csv.Text(id).Text(c.camera.location_id).Text(c.camera.location_name);
      for (const auto& v : {p.latitude, p.longitude}) {
        if (v)
          csv.Number(*v, 6);
        else
          csv.Empty();
      }
      csv.Empty();  // coordinateUncertainty
      csv.Text(isoTime(d.start)).Text(isoTime(d.end)).Text(d.setup_by).Text(p.serial);
      for (int n = 0; n < 7; ++n) csv.Empty();  // cameraModel to detectionDistance
      if (p.clock_off)
        csv.Text(*p.clock_off ? "true" : "false");
      else
        csv.Empty();
      for (int n = 0; n < 5; ++n) csv.Empty();  // baitUse to deploymentTags
      csv.Text(comment(d.problems));
      if (!csv.EndRow()) return false;
    }
    return true;
  });
}

// One camera's line of the camera operation table.
struct Operation {
  std::string station, camera, setup, retrieval;
  std::vector<std::pair<std::string, std::string>> problems;  // from, to: YYYYMMDD
};

void cameraOperationCsv(storage::Operator& db, ResponseWriter& w, const std::string& network,
                        const std::vector<std::string>& days, const forecast::Settings& clock) {
  // The header names as many problem columns as the camera with the most needs, so the lines
  // are kept (one per camera) until the last is known.
  std::vector<Operation> lines;
  size_t most = 0;
  eachCamera(db, network, days, clock, [&](const CameraDays& c) {
    Operation& op = lines.emplace_back();
    op.station = c.camera.location_id;
    op.camera = std::to_string(c.camera.dev.SkavID);
    const Deployment &first = c.deployments.front(), &last = c.deployments.back();
    op.setup = isoDay(c.days[first.first].date);
    op.retrieval = isoDay(c.days[last.last].date);
    // Every run of days without work from setup to retrieval: the problems of the deployments
    // and the days between them, one run where they touch.
    auto add = [&](const std::string& from, const std::string& to) {
      if (!op.problems.empty() &&
          *forecast::DayNumber(op.problems.back().second) + 1 >= *forecast::DayNumber(from)) {
        op.problems.back().second = std::max(op.problems.back().second, to);
      } else {
        op.problems.emplace_back(from, to);
      }
    };
    for (size_t k = 0; k < c.deployments.size(); ++k) {
      const Deployment& d = c.deployments[k];
      if (k > 0 && d.first > c.deployments[k - 1].last + 1)
        add(c.days[c.deployments[k - 1].last + 1].date, c.days[d.first - 1].date);
      for (const Problem& p : d.problems) add(p.from, p.to);
    }
    most = std::max(most, op.problems.size());
    return true;
  });

  dashboard::CsvWriter csv(w, "CamOp.csv");
  csv.Text("Station").Text("Camera").Text("Setup_date").Text("Retrieval_date");
  for (size_t n = 1; n <= most; ++n)
    csv.Text(Sprintf("Problem%d_from", n)).Text(Sprintf("Problem%d_to", n));
  if (!csv.EndRow()) return;
  for (const Operation& op : lines) {
    csv.Text(op.station).Text(op.camera).Text(op.setup).Text(op.retrieval);
    for (size_t n = 0; n < most; ++n) {
      if (n < op.problems.size())
        csv.Text(isoDay(op.problems[n].first)).Text(isoDay(op.problems[n].second));
      else
        csv.Empty().Empty();
    }
    if (!csv.EndRow()) return;
  }
}

// The package descriptor: what the system knows of the network and range; the project's design
// and the taxa are the analyst's to complete.
void dataPackage(storage::Operator& db, ResponseWriter& w, const std::string& network,
                 const std::string& title, const std::vector<std::string>& days) {
  using J = nlohmann::ordered_json;
  std::string name;
  for (const char c : network) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name += std::isalnum(static_cast<unsigned char>(l)) || l == '.' || l == '_' ? l : '-';
  }
  J spatial = nullptr;
  const storage::Rows box = storage::Query(
      db,
      "SELECT MIN(r.latitude),MAX(r.latitude),MIN(r.longitude),MAX(r.longitude) FROM "
      "orvo_readings r JOIN orvo_devices d ON d.id=r.device_id WHERE d.network=? AND "
      "d.category='camera' AND r.date>=? AND r.date<=? AND r.latitude IS NOT NULL AND "
      "r.longitude IS NOT NULL AND NOT (r.latitude=0 AND r.longitude=0)",
      network, days.front(), days.back());
  if (!box.rows.empty() && box.rows[0][0]) {
    const auto& b = box.rows[0];
    const double s = *number(b[0]), n = *number(b[1]), west = *number(b[2]), e = *number(b[3]);
    spatial =
        J{{"type", "Polygon"},
          {"bbox", {west, s, e, n}},
          {"coordinates", J::array({J::array({{west, s}, {e, s}, {e, n}, {west, n}, {west, s}})})}};
  }
  const J pkg = {
      {"profile", kProfile},
      {"name", name},
      {"id", network},
      {"title", title},
      {"created", Rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now()))},
      {"contributors", J::array({J{{"title", title}, {"role", "rightsHolder"}}})},
      {"project",
       {{"id", network},
        {"title", title},
        {"captureMethod", {"activityDetection"}},
        {"individualAnimals", false},
        {"observationLevel", {"media"}}}},
      {"spatial", spatial},
      {"temporal", {{"start", isoDay(days.front())}, {"end", isoDay(days.back())}}},
      {"taxonomic", J::array()},
      {"resources", J::array({J{{"name", "deployments"},
                                {"path", "deployments.csv"},
                                {"profile", "tabular-data-resource"},
                                {"format", "csv"},
                                {"mediatype", "text/csv"},
                                {"encoding", "utf-8"},
                                {"schema", kDeploymentsSchema}}})},
  };
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"datapackage.json\"");
  w.WriteHeader(200);
  w.Write(pkg.dump(2) + "\n");
}

}  // namespace

void RegisterDeployments(endpoint::Router& router, const endpoint::GuardAction& guard,
                         std::shared_ptr<storage::Operator> db, forecast::Settings clock) {
  Assert(db != nullptr, "deployments: no server database");
  using Write = std::function<void(storage::Operator&, ResponseWriter&, const Args&,
                                   const std::vector<std::string>&)>;
  auto add = [&](const char* path, const char* help, const char* suffix, Write write) {
    auto api = endpoint::New(path);
    api->Handle(
        Handler("GET")
            .Help(help)
            .WithParams(
                {Param::Text("t").Help("访问令牌"),
                 Param::Text("name").Help(Sprintf("网络名称加%s", suffix)),
                 Param::Text("from").IsRequired().Rule(checkDay, "YYYYMMDD").Help("开始日期"),
                 Param::Text("to").IsRequired().Rule(checkDay, "YYYYMMDD").Help("结束日期")})
            .Actions({guard,
                      [db, write, path, suffix](Args& args, ResponseWriter& w,
                                                Request&) -> ActionResult {
                        const std::vector<std::string> days = rangeOf(args);
                        write(*db, w, args, days);
                        // Written: the segment named an existing network with the suffix.
                        const std::string segment = args.Get<std::string>("name");
                        std::string kind(path + std::strlen("/api/network/"));
                        kind.resize(kind.find('/'));
                        users::Audit(args, "export",
                                     segment.substr(0, segment.size() - std::strlen(suffix)), "",
                                     Sprintf("%s %s-%s", kind, days.front(), days.back()), "ok");
                        return std::monostate{};
                      }}));
    endpoint::Register(api, {&router});
  };
  add("/api/network/deployments/{name}", "导出网络相机布设记录（Camtrap DP deployments.csv）",
      ".csv",
      [clock](storage::Operator& db, ResponseWriter& w, const Args& args, const auto& days) {
        deploymentsCsv(db, w, networkOf(db, args.Get<std::string>("name"), ".csv").first, days,
                       clock);
      });
  add("/api/network/datapackage/{name}",
      "导出网络相机布设数据包描述（Camtrap DP datapackage.json）", ".json",
      [](storage::Operator& db, ResponseWriter& w, const Args& args, const auto& days) {
        const auto [name, title] = networkOf(db, args.Get<std::string>("name"), ".json");
        dataPackage(db, w, name, title, days);
      });
  add("/api/network/camop/{name}", "导出网络相机工作表（camtrapR CamOp）", ".csv",
      [clock](storage::Operator& db, ResponseWriter& w, const Args& args, const auto& days) {
        cameraOperationCsv(db, w, networkOf(db, args.Get<std::string>("name"), ".csv").first, days,
                           clock);
      });
}

}  // namespace orvo::deployments
