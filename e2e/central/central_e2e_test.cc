// Two central instances (orvo processes with the svr role and HTTP) over one server database,
// with one token seed, behind a private nginx that spreads requests over both (round robin,
// kept-alive upstream connections). A collecting instance (a2, over a simulated platform) pushes
// its rows through the same nginx, so its pushes land on either instance, while the platform
// reports in phases.
//
// Throughout, one thread asks the dashboard's replies (overview, network info, topology, device
// info, children, trends, calendar, the two CSVs, the ignore list, a built-in page) in rounds:
// each request of a round goes to instance A, instance B, nginx twice (one request for each
// instance), nginx as an outside client with an own token (its address is not trusted, so the
// token of the shared seed must open on either instance), and A again.
//
// What "at the same time" means: a reply is made from one database snapshot taken after the
// request came (the kept devices are brought up to the database at every use), and its
// elapsed-time texts depend on the moment. So where A answers a request alike before and after
// the others were asked, and the database's checksums are the same before and after the round,
// every other answer of that request must be byte for byte A's. A round where the database
// moved is not compared (it is counted); once the rows stopped arriving, compared rounds must
// follow within a bounded number of tries.
//
// Never backwards: the requests of all rounds go one after the other, so each is asked after
// every earlier reply arrived, whichever instance gave it. Rows only arrive (nothing is deleted
// here), so each reply's count of what it shows (devices counted, days charted, days reported,
// the newest heartbeat) must be at least that of every earlier reply to the same request since
// the ignore list last changed (an ignored station takes its cameras out of the counts). The
// ignore list and a device's alias are changed on the way, through B, A and nginx.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "core/format.h"
#include "core/localtime.h"
#include "storage/db.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/recompute/a2_rows.h"
#include "testing/recompute/daily_rows.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"
#include "users/token.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHourMs = 3600 * 1000;

// The 16 bytes of a seed of 32 hexadecimal digits.
std::string seedBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// What the reply to one request shows of the rows, for the never-backwards check; none where
// the reply carries no such count.
using Measure = std::function<std::optional<int64_t>(const std::string& body)>;

Json dataOf(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  return j.is_object() && j.contains("data") ? j["data"] : Json();
}

int64_t treeSize(const Json& list) {
  int64_t n = 0;
  if (!list.is_array()) return 0;
  for (const Json& d : list) n += 1 + (d.contains("children") ? treeSize(d["children"]) : 0);
  return n;
}

// Devices counted in the overview: the N of every "（N台）" of a station or camera line.
std::optional<int64_t> overviewDevices(const std::string& body) {
  static const std::regex count("（([0-9]+)台）");
  int64_t n = 0;
  for (const Json& item : dataOf(body)) {
    const std::string label = item.value("label", "");
    std::smatch m;
    if (std::regex_search(label, m, count)) n += std::stoll(m[1]);
  }
  return n;
}

std::optional<int64_t> topologyDevices(const std::string& body) {
  const Json data = dataOf(body);
  if (!data.is_object()) return std::nullopt;
  return treeSize(data["tree"]) + treeSize(data["waif"]);
}

// The device's newest heartbeat as the number YYYYMMDDhhmmss.
std::optional<int64_t> lastHeartbeat(const std::string& body) {
  const Json data = dataOf(body);
  if (!data.is_object()) return std::nullopt;
  for (const Json& item : data["info"]) {
    if (item.value("label", "") != "最后心跳时间") continue;
    std::string digits;
    for (char c : item["data"].get<std::string>()) {
      if (c >= '0' && c <= '9') digits += c;
    }
    return std::stoll(digits);
  }
  return std::nullopt;
}

std::optional<int64_t> chartedDays(const std::string& body) {
  const Json data = dataOf(body);
  const Json& chart = data.is_array() && !data.empty() ? data[0] : data;
  if (!chart.is_object() || !chart.contains("x")) return std::nullopt;
  return chart["x"].size();
}

std::optional<int64_t> reportedDays(const std::string& body) {
  const Json data = dataOf(body);
  if (!data.is_object()) return std::nullopt;
  int64_t n = 0;
  for (const Json& day : data["days"]) n += day.value("reported", false) ? 1 : 0;
  return n;
}

// Lines after the CSV's head.
std::optional<int64_t> csvLines(const std::string& body) {
  int64_t n = 0;
  for (char c : body) n += c == '\n';
  return std::max<int64_t>(n - 1, 0);
}

// Lines of the effort CSV whose sixth column (`reported`) is 1.
std::optional<int64_t> csvReported(const std::string& body) {
  int64_t n = 0;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    for (int i = 0; i < 5 && at != std::string::npos; ++i) at = line.find(',', at + 1);
    n += at != std::string::npos && line.compare(at + 1, 2, "1,") == 0;
  }
  return n;
}

struct Request {
  std::string path;
  Measure measure;  // null: no count to check
};

// One answer: status, body and the headers that describe the body (type, attachment name,
// validators).
struct Answer {
  long status = 0;
  std::string body, validators;
  bool operator==(const Answer&) const = default;
};

class Central : public ::testing::Test {
 protected:
  static std::string serverBlock(int port, const std::string& forwardedFor) {
    return Sprintf(
        "  server {\n"
        "    listen 127.0.0.1:%d;\n"
        "    location / {\n"
        "      proxy_pass http://orvo;\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Connection \"\";\n"
        "      proxy_set_header Host $http_host;\n"
        "      proxy_set_header X-Forwarded-Host $http_host;\n"
        "      proxy_set_header X-Forwarded-Proto $scheme;\n"
        "      proxy_set_header X-Forwarded-For %s;\n"
        "    }\n"
        "  }\n",
        port, forwardedFor);
  }
};

TEST_F(Central, TwoInstancesBehindNginxAnswerAlikeWhileRowsArrive) {
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nginx"))
      << "nginx is missing (scripts/setup installs it)";
  TestDatabase central, site;
  FakeUms ums;
  TempDir dir;
  const std::string seed = RandomTokenSeed();
  const std::string common = Sprintf(
      "token_seed: %s\nums: {addr: '%s'}\n"
      "loops: {busy: 50ms, idle: 300ms, networks: 1s, params: 1s, history: 1s, "
      "hourly: 5s}\n",
      seed, ums.addr());

  // The two central instances.
  const int ports[] = {FreePort(), FreePort()};
  std::unique_ptr<Process> svr[2];
  for (int k = 0; k < 2; ++k) {
    const std::string conf =
        dir.Write(Sprintf("central%d.yaml", k),
                  Sprintf("port: %d\n%sdatabase:\n  srv: %s\nserver: {db: srv, http: true}\n"
                          "handlers: [{type: svr, db: srv}]\n",
                          ports[k], common, central.Yaml()));
    svr[k] = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});
  }
  auto get = [](int port, const std::string& path, std::vector<std::string> headers = {}) {
    try {
      HttpResult r = Fetch(static_cast<uint16_t>(port), HttpCall("GET", path, std::move(headers)));
      return Answer{r.status, r.body,
                    r.header.Get("Content-Type") + "; " + r.header.Get("Content-Disposition") +
                        "; " + r.header.Get("ETag") + "; " + r.header.Get("Last-Modified")};
    } catch (const std::exception& e) {
      return Answer{0, e.what(), ""};
    }
  };
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(Eventually(
        [&] { return get(ports[k], "/api/version").status == 200 || !svr[k]->Running(); }, 60s,
        "the central instance to serve"));
    ASSERT_TRUE(svr[k]->Running()) << svr[k]->Err();
  }

  // nginx: one port as the README shows it, one that names an outside client (203.0.113.7) in
  // X-Forwarded-For, so that only a token lets its requests in.
  const int proxy = FreePort(), outside = FreePort();
  std::filesystem::create_directories(dir.path() + "/logs");
  const std::string nginxConf = dir.Write(
      "nginx.conf",
      Sprintf("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
              "error_log %s/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n"
              "  log_format upstreams '$upstream_addr $status $request';\n"
              "  access_log %s/logs/access.log upstreams;\n"
              "  client_max_body_size 64m;\n  client_body_temp_path %s/body;\n"
              "  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n"
              "  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
              "  upstream orvo {\n    server 127.0.0.1:%d;\n    server 127.0.0.1:%d;\n"
              "    keepalive 16;\n  }\n%s%s}\n",
              dir.path(), dir.path(), dir.path(), dir.path(), dir.path(), dir.path(), dir.path(),
              dir.path(), ports[0], ports[1], serverBlock(proxy, "$proxy_add_x_forwarded_for"),
              serverBlock(outside, "203.0.113.7")));
  Process nginx(
      {"/usr/sbin/nginx", "-p", dir.path(), "-c", nginxConf, "-e", dir.path() + "/logs/error.log"});
  ASSERT_TRUE(
      Eventually([&] { return get(proxy, "/api/version").status == 200 || !nginx.Running(); }, 30s,
                 "nginx to pass requests on"));
  ASSERT_TRUE(nginx.Running()) << nginx.Err();
  // The outside port is not trusted: without a token it is refused.
  EXPECT_EQ(get(outside, "/api/networks").status, 401);
  const std::string token =
      users::Token(seedBytes(seed)).New(7, std::chrono::system_clock::now() + 24h);
  const std::vector<std::string> bearer = {"Authorization: Bearer " + token};

  // The collecting side pushes through nginx: each push lands on either instance.
  PlatformOptions o;
  o.devices = 200;
  o.days = 4;
  o.intervalMinutes = 30;
  o.seed = 34;
  o.malformed = false;
  o.endMs = NowMs() - 2 * kHourMs;  // elapsed-time texts in minutes, not seconds
  Platform platform(o);
  Platform::CreateTables(*site.pool());
  platform.WriteDevices(*site.pool());
  Process a2({OrvoBinary(), "-conf",
              dir.Write("site.yaml",
                        Sprintf("port: %d\n%sdatabase:\n  p: %s\nserver: {db: p, http: true}\n"
                                "handlers: [{type: a2, db: p, remotes: {edge: '127.0.0.1:%d'}}]\n",
                                FreePort(), common, site.Yaml(), proxy))});
  auto logs = [&] {
    return Sprintf("\n--- central A:\n%s\n--- central B:\n%s\n--- site:\n%s\n--- nginx:\n%s",
                   svr[0]->Err(), svr[1]->Err(), a2.Err(), nginx.Err());
  };

  // The database's state, by table checksums.
  auto state = [&] {
    std::string s;
    for (const storage::Record& r : storage::FetchRows(storage::Query(
             *central.pool(),
             "CHECKSUM TABLE orvo_heartbeats, orvo_devices, orvo_networks, orvo_net_hist, "
             "orvo_ignore, orvo_ignore_end, orvo_params"))) {
      s += r.Str("Checksum") + " ";
    }
    return s;
  };
  auto networks = [](storage::Pool& db) {
    return storage::FetchRows(
        storage::Query(db, "SELECT name,title,alias FROM orvo_networks ORDER BY name"));
  };
  // Whether the central rows and networks equal the collecting side's, which holds every heartbeat
  // written before `to`.
  auto caughtUp = [&](int64_t to) {
    int64_t last = 0;
    for (const SimHeartbeat& h : platform.heartbeats())
      if (h.created < to && Collectable(platform, h)) last = std::max(last, h.created);
    const std::vector<storage::Record> want = DailyRows(*site.pool());
    int64_t newest = 0;
    for (const auto& r : want) newest = std::max(newest, r.Int("updated"));
    const std::vector<storage::Record> nets = networks(*site.pool());
    return newest >= last && !nets.empty() && DailyRows(*central.pool()) == want &&
           networks(*central.pool()) == nets;
  };

  const int64_t start = platform.startMs(), end = platform.endMs();
  constexpr int kPhases = 12;
  const int64_t step = (end - start) / kPhases;
  platform.WriteActivity(*site.pool(), start, start + step);
  ASSERT_TRUE(Eventually([&] { return caughtUp(start + step); }, 120s,
                         "the first phase's rows on the central side", 200ms))
      << logs();

  // The network, station and camera the device requests name: a station with a camera below it.
  const std::vector<storage::Record> pairs = storage::FetchRows(
      storage::Query(*central.pool(),
                     "SELECT s.network,s.id AS station,c.id AS camera,s.skavid AS ss,c.skavid AS "
                     "cs FROM orvo_devices s JOIN orvo_devices c "
                     "ON c.parent=s.skavid AND c.network=s.network WHERE s.category='station' AND "
                     "c.category='camera' ORDER BY s.id,c.id LIMIT 1"));
  ASSERT_FALSE(pairs.empty()) << "no station with a camera below it after the first phase";
  const storage::Record& picked = pairs.front();
  const std::string net = picked.Str("network"), station = picked.Str("station"),
                    camera = picked.Str("camera");
  // Changes made on one instance, by phase: while the rows arrive the station ignored through
  // B, the camera ignored for a day through A, the station again through nginx; once they
  // stopped, the camera's alias set by an outside client with a token through nginx (a push of
  // the camera's row would set the collecting side's alias again, and its heartbeat time).
  struct Change {
    int port;
    std::string path, form;
  };
  const std::map<int, Change> changes = {
      {3, {ports[1], "/api/ignore", "id=" + picked.Str("ss") + "&ignore=1"}},
      {6, {ports[0], "/api/ignore", "id=" + picked.Str("cs") + "&ignore=1&until=24"}},
      {9, {proxy, "/api/ignore", "id=" + picked.Str("ss") + "&ignore=0"}},
      {kPhases,
       {outside, "/api/device/info/" + camera, "usersn=" + picked.Str("cs") + "-renamed"}}};
  const std::string from = DayText(start), to = DayText(NowMs());
  const std::vector<Request> requests = {
      {"/api/networks", overviewDevices},
      {"/api/network/info/" + net, nullptr},
      {"/api/topology?network=" + net + "&filter=station,camera,normal,lost,power,other",
       topologyDevices},
      {"/api/topology?network=" + net, topologyDevices},
      {"/api/device/info/" + camera, lastHeartbeat},
      {"/api/device/info/" + station, lastHeartbeat},
      {"/api/device/children?id=" + station + "&limit=100", nullptr},
      {"/api/device/trend/" + camera + "?chart=power_sheet", chartedDays},
      {"/api/device/trend/" + station + "?chart=power", chartedDays},
      {"/api/network/trend?net=" + net + "&chart=lost", chartedDays},
      {"/api/device/calendar/" + camera + "?days=10", reportedDays},
      {"/api/network/export/" + net + ".csv", csvLines},
      {"/api/network/effort/" + net + ".csv?from=" + from + "&to=" + to, csvReported},
      {"/api/ignore?net=" + net, nullptr},
      {"/api/device/query?status=0,1,2&network=" + net, nullptr},
      {"/api/event", nullptr},
      {"/api/version", nullptr},
      {"/index.html", nullptr},
  };

  // The highest count each request showed so far, and where.
  std::map<std::string, std::pair<int64_t, std::string>> highest;
  int compared = 0, moved = 0, ticked = 0, comparedArriving = 0;
  bool arrivingNow = false;  // rounds asked while a phase's rows are on their way
  std::vector<std::string> differences, backwards;
  const char* names[] = {"A", "B", "nginx", "nginx", "nginx (outside, token)", "A"};
  // Keeps the highest count of `answer` to `q`, or notes that it went backwards.
  auto count = [&](const Request& q, const Answer& answer, const std::string& from) {
    const std::optional<int64_t> m =
        q.measure && answer.status == 200 ? q.measure(answer.body) : std::nullopt;
    if (!m) return;
    auto& [top, where] = highest[q.path];
    if (*m < top) {
      backwards.push_back(
          Sprintf("%s: %s showed %d after %s showed %d", q.path, from, *m, where, top));
      return;
    }
    top = *m;
    where = from;
  };
  // Asks `q` of everyone; true when the answers were compared (the database and A's answers
  // stood still while they were asked).
  auto ask = [&](const Request& q) {
    std::vector<std::string> headers;
    if (q.path == "/index.html") headers = {"Cookie: t=" + token};
    std::vector<std::string> withToken = headers;
    withToken.insert(withToken.end(), bearer.begin(), bearer.end());
    const std::string before = state();
    const Answer a[] = {get(ports[0], q.path, headers),  get(ports[1], q.path, headers),
                        get(proxy, q.path, headers),     get(proxy, q.path, headers),
                        get(outside, q.path, withToken), get(ports[0], q.path, headers)};
    const bool still = state() == before;
    for (int i = 0; i < 6; ++i) count(q, a[i], names[i]);
    if (!still) {
      ++moved;
      return false;
    }
    if (a[5] != a[0]) {
      ++ticked;
      return false;
    }
    ++compared;
    comparedArriving += arrivingNow;
    EXPECT_EQ(a[0].status, 200) << q.path << ": " << a[0].body;
    for (int i = 1; i < 5; ++i) {
      if (a[i] == a[0]) continue;
      differences.push_back(Sprintf("%s: %s answered %d %s\nA answered %d %s", q.path, names[i],
                                    a[i].status, a[i].body, a[0].status, a[0].body));
    }
    return true;
  };
  // Every request once; true when every one was compared.
  auto round = [&] {
    bool all = true;
    for (const Request& q : requests) all = ask(q) && all;
    return all;
  };
  // Rounds until one is compared whole.
  auto compareAll = [&] {
    ASSERT_TRUE(Eventually(round, 60s, "a round of answers all compared"))
        << Sprintf("%d answers compared, %d not as the database moved, %d as A's answer changed",
                   compared, moved, ticked)
        << logs();
  };
  // The rows of the phase ending at `to` arrived, then a round compared whole.
  auto settle = [&](int64_t to) {
    ASSERT_TRUE(Eventually([&] { return caughtUp(to); }, 120s, "the phase's rows centrally", 200ms))
        << logs();
    compareAll();
  };

  // Makes the change of `phase`, if any.
  auto change = [&](int phase) {
    if (auto it = changes.find(phase); it != changes.end()) {
      const Change& c = it->second;
      std::vector<std::string> headers = bearer;
      headers.push_back("Content-Type: application/x-www-form-urlencoded");
      const HttpResult r =
          Fetch(static_cast<uint16_t>(c.port), HttpCall("POST", c.path, headers, c.form));
      ASSERT_EQ(r.status, 200) << c.path << " " << c.form << ": " << r.body;
      highest.clear();  // an ignored device leaves the counts, an alias moves the heartbeat time
    }
  };
  const auto began = Clock::now();
  settle(start + step);
  if (HasFatalFailure()) return;
  int arriving = 0;
  for (int phase = 1; phase < kPhases; ++phase) {
    const int64_t to = phase + 1 == kPhases ? end : start + (phase + 1) * step;
    platform.WriteActivity(*site.pool(), start + phase * step, to);
    change(phase);
    if (HasFatalFailure()) return;
    // Rounds while the rows arrive, compared where the database stood still.
    arrivingNow = true;
    for (int i = 0; i < 3 && !caughtUp(to); ++i, ++arriving) round();
    arrivingNow = false;
    settle(to);
    if (HasFatalFailure()) return;
  }
  // The rows stopped: every round compares (A's answers change only when an elapsed-time text
  // turns a minute), and the counts are the final ones.
  change(kPhases);
  for (int i = 0; i < 3 && !HasFatalFailure(); ++i) compareAll();
  if (HasFatalFailure()) return;

  EXPECT_TRUE(differences.empty()) << differences.size() << " differences, the first:\n"
                                   << (differences.empty() ? "" : differences.front());
  EXPECT_TRUE(backwards.empty()) << backwards.size() << " replies went backwards, the first: "
                                 << (backwards.empty() ? "" : backwards.front());
  // The changes took: the camera is listed until its end, the station no longer, the alias
  // shows.
  EXPECT_NE(get(ports[1], "/api/device/info/" + camera).body.find(picked.Str("cs") + "-renamed"),
            std::string::npos);
  const std::string listed = get(ports[1], "/api/ignore?net=" + net).body;
  EXPECT_NE(listed.find(picked.Str("cs")), std::string::npos) << listed;
  EXPECT_EQ(listed.find(picked.Str("ss")), std::string::npos) << listed;
  // The replies showed the rows: devices, days and reports.
  for (const Request& q : requests) {
    if (q.measure) {
      EXPECT_GT(highest[q.path].first, 0) << q.path;
    }
  }
  // nginx spread requests and pushes over both instances.
  std::ifstream access(dir.path() + "/logs/access.log");
  std::map<std::string, int> requestsTo, pushesTo;
  for (std::string line; std::getline(access, line);) {
    const std::string upstream = line.substr(0, line.find(' '));
    ++requestsTo[upstream];
    if (line.find("POST /api/orvo") != std::string::npos) ++pushesTo[upstream];
  }
  for (int k = 0; k < 2; ++k) {
    const std::string upstream = Sprintf("127.0.0.1:%d", ports[k]);
    EXPECT_GT(requestsTo[upstream], 0) << upstream;
    EXPECT_GT(pushesTo[upstream], 0) << "pushes to " << upstream;
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  std::printf(
      "central: %zu requests, each asked 6 times a round; %d compared, %d not as the database "
      "moved, %d as A's answer changed; %d rounds while rows arrived, %d answers compared in them; "
      "%zu daily rows; %lld s\n",
      requests.size(), compared, moved, ticked, arriving, comparedArriving,
      DailyRows(*central.pool()).size(), static_cast<long long>(took.count()));
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(svr[k]->Running()) << svr[k]->Err();
  EXPECT_TRUE(a2.Running()) << a2.Err();
  EXPECT_TRUE(nginx.Running()) << nginx.Err();
}

}  // namespace
}  // namespace orvo::testing
