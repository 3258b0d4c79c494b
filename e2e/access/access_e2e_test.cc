// The real orvo binary with role bindings: every route it registers, judged for a viewer, a
// ranger and an administrator of one network, against that network and another one; then the
// pages in a real browser (e2e/web/access.mjs) for a viewer and an administrator of one network.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "core/format.h"
#include "core/localtime.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"
#include "users/token.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpResult;

// The seen network and the other one, whose devices and title no reply for a user bound to the
// first may show.
constexpr const char* kSeen = "N1";
constexpr const char* kOther = "N2";
constexpr const char* kOtherTitle = "保密保护区";
const std::vector<std::string> kOtherSecrets = {kOtherTitle, "7201", "7202"};

// The users, by the phone number of their token, and their level in N1 (0: unbound).
struct Caller {
  const char* name;
  uint64_t phone;
  int level;  // 1 viewer, 2 ranger, 3 admin
};
constexpr Caller kUnbound = {"unbound", 13900000000, 0};
constexpr Caller kBound[] = {
    {"viewer", 13900000001, 1}, {"ranger", 13900000002, 2}, {"admin", 13900000003, 3}};

int levelOf(const std::string& right) {
  return right == "viewer" ? 1 : right == "ranger" ? 2 : right == "admin" ? 3 : 99;
}

// An orvo instance serving a database with two networks, a station and a camera in each,
// reported today.
class Instance {
 public:
  Instance() {
    storage::Pool& db = *db_.pool();
    const int64_t now = NowMs() - 3600000;
    for (auto [name, title] : {std::pair(kSeen, "一号保护区"), std::pair(kOther, kOtherTitle)})
      storage::Exec(db,
                    "INSERT INTO orvo_networks (name,title,seq,hidden,updated) VALUES (?,?,0,0,?)",
                    name, title, now);
    for (auto [network, base] : {std::pair(kSeen, 7100), std::pair(kOther, 7200)}) {
      stations_[network] = device(network, base + 1, "station", 0, now);
      cameras_[network] = device(network, base + 2, "camera", base + 1, now);
    }
    seed_ = testing::RandomTokenSeed();
    for (size_t i = 0; i < seed_.size(); i += 2)
      key_ += static_cast<char>(std::stoi(seed_.substr(i, 2), nullptr, 16));
    port_ = testing::FreePort();
    conf_ =
        dir_.Write("orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                                        "database:\n  srv: {host: 127.0.0.1, port: %d, name: %s}\n"
                                        "server: {db: srv, http: true}\nalerts: {every: 1h}\n"
                                        // Outside services that refuse at once.
                                        "zamp: {addr: '127.0.0.1:1'}\nwx_api_host: '127.0.0.1:1'\n"
                                        "wx_scheme: http\n",
                                        port_, seed_, ums_.addr(), db_.dsn().port, db_.name()));
    orvo_.emplace(std::vector<std::string>{testing::OrvoBinary(), "-conf", conf_});
    EXPECT_TRUE(testing::Eventually(
        [&] {
          try {
            return Fetch({"GET", "/api/version"}).status == 200;
          } catch (const std::exception&) {
            return false;  // not listening yet
          }
        },
        60s, "orvo serving"))
        << orvo_->Err();
  }

  HttpResult Fetch(const testing::HttpCall& call) { return testing::Fetch(port_, call); }
  // A request of `phone` from an outside client behind a proxy on this machine.
  HttpResult As(uint64_t phone, const std::string& method, const std::string& path) {
    return Fetch({method, path, {"X-Forwarded-For: 203.0.113.9", "X-T: " + Token(phone)}});
  }
  std::string Token(uint64_t phone) const {
    return users::Token(key_).New(phone, std::chrono::system_clock::now() + 1h);
  }
  void Bind(uint64_t phone, const std::string& network, const std::string& role) {
    auto r =
        Fetch({"POST",
               Sprintf("/api/access/bindings?user=%d&network=%s&role=%s", phone, network, role),
               {}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  int port() const { return port_; }
  int64_t Station(const std::string& network) { return stations_.at(network); }
  int64_t Camera(const std::string& network) { return cameras_.at(network); }
  std::string Err() { return orvo_->Err(); }

 private:
  int64_t device(const std::string& network, int skavid, const std::string& type, int parent,
                 int64_t updated) {
    storage::Pool& db = *db_.pool();
    const int64_t id =
        storage::Exec(db,
                      "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,"
                      "updated) VALUES (?,?,?,2,?,?,?,?)",
                      network, std::to_string(skavid), type + std::to_string(skavid), type,
                      type == "station" ? "station" : "camera", parent, updated)
            .LastInsertId();
    storage::Exec(db,
                  "INSERT INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,'{}',?)",
                  id, DayText(updated), updated);
    return id;
  }

  testing::TestDatabase db_;
  testing::FakeUms ums_;
  testing::TempDir dir_;
  std::string seed_, key_, conf_;
  int port_ = 0;
  std::map<std::string, int64_t> stations_, cameras_;
  std::optional<testing::Process> orvo_;
};

// Every route the binary registers has a rule for each method it answers, and the rule holds:
// a user bound to N1 gets N1's answers as an unbound user does where the role allows it, 403 where
// it does not, 404 for everything of N2, and no reply of theirs shows N2's devices or title.
TEST(Access, EveryRouteForEveryRoleAndNetwork) {
  Instance orvo;
  // An unbound user's replies stay byte for byte what they were before anyone was bound.
  const std::vector<std::string> unchanged = {"/api/networks", "/api/network", "/api/alerts",
                                              "/api/network/info/N2", "/api/ignore?net=N2"};
  std::vector<std::string> before;
  for (const std::string& path : unchanged)
    before.push_back(orvo.As(kUnbound.phone, "GET", path).body);
  for (const Caller& c : kBound) orvo.Bind(c.phone, kSeen, c.name);
  for (size_t i = 0; i < unchanged.size(); ++i)
    EXPECT_EQ(orvo.As(kUnbound.phone, "GET", unchanged[i]).body, before[i]) << unchanged[i];
  const json routes = json::parse(orvo.Fetch({"GET", "/api/access/routes"}).body)["data"];
  ASSERT_TRUE(routes.is_array() && !routes.empty()) << routes;

  const std::string today = DayText(NowMs()), yesterday = DayText(NowMs() - 86400000);
  // The request of `rule` about `network`, as a path with its query.
  auto request = [&](const json& pattern, const json& rule, const std::string& network, bool csv) {
    std::string path = pattern.get<std::string>();
    const std::string subject = rule["subject"], param = rule["param"];
    const std::string id = std::to_string(orvo.Camera(network));
    std::string name = network + (csv ? ".csv" : "");
    for (auto [wildcard, value] : {std::pair("{id}", id), std::pair("{name}", name)})
      if (size_t at = path.find(wildcard); at != std::string::npos)
        path.replace(at, std::string(wildcard).size(), value);
    std::map<std::string, std::string> args = {
        {"id", "999999"},  {"net", network},   {"network", network}, {"from", yesterday},
        {"to", today},     {"days", "7"},      {"ignore", "false"},  {"usersn", "renamed"},
        {"cmd", "reboot"}, {"user", "nobody"}, {"role", "viewer"},   {"channel", "webhook"}};
    if (subject == "device") args[param] = id;
    if (subject == "skavid") args[param] = network == kSeen ? "7102" : "7202";
    if (subject == "network") args[param] = name;
    std::string query;
    for (const auto& [k, v] : args) query += (query.empty() ? "?" : "&") + k + "=" + v;
    return path + query;
  };
  // What of N2 a reply shows beyond what the request named itself.
  auto secretIn = [](const std::string& body, const std::string& path) -> std::string {
    for (const std::string& s : kOtherSecrets)
      if (body.find(s) != std::string::npos && path.find(s) == std::string::npos) return s;
    return "";
  };

  std::set<std::string> covered;
  for (const json& route : routes) {
    const json& pattern = route["pattern"];
    SCOPED_TRACE(pattern.get<std::string>());
    EXPECT_FALSE(route["rules"].empty()) << "a route without an access rule";
    std::set<std::string> ruled;
    for (const json& rule : route["rules"]) {
      const std::string method = rule["method"], subject = rule["subject"];
      ruled.insert(method);
      if (subject == "open") continue;
      SCOPED_TRACE(method + " (" + subject + ", " + rule["right"].get<std::string>() + ")");
      for (const std::string network : {kSeen, kOther}) {
        // CSV routes name the network with the file's extension: as the unbound user finds it.
        bool csv = false;
        HttpResult baseline =
            orvo.As(kUnbound.phone, method, request(pattern, rule, network, false));
        if (baseline.status == 404 &&
            pattern.get<std::string>().find("{name}") != std::string::npos) {
          HttpResult with_csv =
              orvo.As(kUnbound.phone, method, request(pattern, rule, network, true));
          if (with_csv.status != 404) baseline = with_csv, csv = true;
        }
        const std::string path = request(pattern, rule, network, csv);
        for (const Caller& c : kBound) {
          HttpResult r = orvo.As(c.phone, method, path);
          const bool allowed = c.level >= levelOf(rule["right"]);
          int want = baseline.status;
          if (subject == "everywhere") {
            want = 403;
          } else if (subject == "network" || subject == "device" || subject == "skavid") {
            want = network == kOther ? 404 : allowed ? baseline.status : 403;
          } else if (subject == "list") {
            want = allowed ? baseline.status : 403;
          }
          EXPECT_EQ(r.status, want) << c.name << " " << method << " " << path << ": " << r.body;
          EXPECT_EQ(secretIn(r.body, path), "")
              << c.name << " " << method << " " << path << ": " << r.body;
        }
      }
      covered.insert(method + " " + pattern.get<std::string>());
    }
    // A method that a route answers without a rule.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      if (ruled.count(method)) continue;
      HttpResult r = orvo.As(kUnbound.phone, method, pattern.get<std::string>());
      const bool envelope = r.body.starts_with("{");
      EXPECT_TRUE((r.status == 405 || r.status == 404) && !envelope)
          << method << " answers " << r.status << " without an access rule: " << r.body;
    }
  }
  // The guarded routes of every module are among them (alerts, telop, forecast, metrics).
  for (const char* route :
       {"POST /api/telop", "POST /api/alerts/ack", "GET /api/network/due/{name}", "GET /metrics",
        "POST /api/ignore", "GET /api/audit"})
    EXPECT_TRUE(covered.count(route)) << route;

  // The writes were audited with who made them, and the refused ones too.
  const json audit = json::parse(orvo.Fetch({"GET", "/api/audit?limit=10000"}).body)["data"];
  std::set<std::string> seen;
  for (const json& a : audit)
    seen.insert(Sprintf("%s %s %s", a["who"].get<std::string>(), a["what"].get<std::string>(),
                        a["outcome"].get<std::string>()));
  for (const char* line :
       {"13900000002 ignore refused 404", "13900000001 ignore refused 403",
        "13900000002 unignore ok", "13900000003 alias ok", "13900000002 alias refused 403",
        "13900000001 command refused 403", "13900000001 export ok", "13900000000 export ok"})
    EXPECT_TRUE(seen.count(line)) << line << " not in the audit log: " << audit;
  EXPECT_EQ(orvo.Err().find("has no access rule"), std::string::npos) << orvo.Err();
}

// The pages for a viewer and for an administrator of N1 (e2e/web/access.mjs): the viewer sees
// only N1, has neither command nor ignore button, and N2's device page stays empty for them; an
// administrator of every network binds a user on the administration page.
TEST(Access, PagesInABrowser) {
  Instance orvo;
  orvo.Bind(kBound[0].phone, kSeen, "viewer");
  orvo.Bind(kBound[2].phone, kSeen, "admin");
  constexpr uint64_t kRoot = 13900000009;
  orvo.Bind(kRoot, "*", "admin");
  auto run = testing::RunBrowser("e2e/web/access.mjs",
                                 {{"ORVO_URL", Sprintf("http://127.0.0.1:%d", orvo.port())},
                                  {"ORVO_VIEWER", orvo.Token(kBound[0].phone)},
                                  {"ORVO_ADMIN", orvo.Token(kBound[2].phone)},
                                  {"ORVO_ROOT", orvo.Token(kRoot)},
                                  {"ORVO_STATION", std::to_string(orvo.Station(kSeen))},
                                  {"ORVO_OTHER_STATION", std::to_string(orvo.Station(kOther))}},
                                 180s, ORVO_SHOTS_DIR);
  EXPECT_EQ(run.status, 0) << "the browser test failed (output above)\norvo:\n" << orvo.Err();
}

}  // namespace
}  // namespace orvo
