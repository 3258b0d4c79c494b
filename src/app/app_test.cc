// Runs the orvo binary as operators do and checks what it prints and how it exits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "collection/a2_collector.h"
#include "core/format.h"
#include "core/localtime.h"
#include "storage/db.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/platform/platform.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"
#include "testing/wxfake/wx_fake.h"

namespace orvo::app {
namespace {

using orvo::testing::OrvoBinary;
using orvo::testing::RunProgram;
using orvo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const char kOptions[] =
    "  -conf string\n    \tconfiguration file\n"
    "  -version\n    \tshow version info\n"
    "  -wxmenu\n    \tcreate weixin menu\n";

TEST(CommandLine, VersionHelpAndMistakes) {
  auto v = RunProgram({OrvoBinary(), "-version", "-conf", "/nonexistent/orvo.yaml"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "V651.ziza2d7\n");  // no configuration is read

  const std::string usage =
      "ORVO - Tessamo Zentrocor V651.ziza2d7\n\nUSAGE: orvo OPTIONS\n\nOPTIONS\n";
  for (const char* help : {"-h", "-help", "--help"}) {
    auto h = RunProgram({OrvoBinary(), help});
    EXPECT_EQ(h.status, 0) << help;
    EXPECT_EQ(h.out, usage) << help;
    EXPECT_EQ(h.err, kOptions) << help;
  }

  auto bad = RunProgram({OrvoBinary(), "-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, usage);
  EXPECT_EQ(bad.err, std::string("flag provided but not defined: -bogus\n") + kOptions);

  auto malformed = RunProgram({OrvoBinary(), "-version=maybe"});
  EXPECT_EQ(malformed.status, 2);
  EXPECT_THAT(malformed.err, HasSubstr("invalid boolean value \"maybe\" for -version"));

  for (auto args :
       std::vector<std::vector<std::string>>{{OrvoBinary()}, {OrvoBinary(), "-conf="}}) {
    auto missing = RunProgram(args);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "[FATAL] missing configuration (-conf), try -h for help\n");
  }
}

// Configurations that must stop start-up with one "ERROR:" line and status 1, before any
// database is touched (the database named here does not exist).
TEST(Startup, BadConfigurationStops) {
  TempDir dir;
  const std::string db = "database: {main: {port: 1, name: nowhere}}\n";
  struct Case {
    std::string name, yaml, error;
  } cases[] = {
      {"empty file", "", "ERROR: EOF"},
      {"malformed", "server: [1, 2\n", "ERROR: yaml: line"},
      {"bad cidr", "cidr: [10.0.0.1]\n", "ERROR: invalid CIDR address: 10.0.0.1"},
      {"port too big", "port: 65536\n", "ERROR: yaml: line 1: cannot unmarshal"},
      {"unknown role", db + "handlers: [{type: a3, db: main}]\n",
       "ERROR: invalid handler type 'a3'"},
      {"role without database", db + "handlers: [{type: svr, db: other}]\n",
       "ERROR: handler 'svr': database 'other' is not configured"},
      {"short token seed",
       db + "server: {db: main, http: true}\ntoken_seed: 00112233445566778899aabbccddee\n",
       "ERROR: missing or invalid 'token_seed'"},
      {"bad token seed",
       db + "server: {db: main, http: true}\ntoken_seed: 0011223344556677889zaabbccddeeff\n",
       "ERROR: missing or invalid 'token_seed'"},
  };
  for (const auto& c : cases) {
    std::string conf = dir.Write("orvo.yaml", c.yaml);
    auto r = RunProgram({OrvoBinary(), "-conf", conf});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.out, HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.out, Not(HasSubstr("init table"))) << c.name;
  }
  auto missing = RunProgram({OrvoBinary(), "-conf", dir.path() + "/absent.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("ERROR: open " + dir.path() + "/absent.yaml: No such file"));
}

}  // namespace
}  // namespace orvo::app

namespace orvo::app {
namespace {

std::map<std::string, std::string> tableDefinitions(storage::Pool& pool) {
  std::map<std::string, std::string> defs;
  for (auto& row : storage::FetchRows(storage::Query(pool, "SHOW TABLES"))) {
    std::string table = row.begin()->second.value_or("");
    auto create = storage::FetchRows(storage::Query(pool, "SHOW CREATE TABLE `" + table + "`"));
    defs[table] = create.at(0).Str("Create Table");
  }
  return defs;
}

// Two configured databases get the eight tables each, and the one added since (created without
// a line of output); a second start prints the same lines and changes nothing. Without the HTTP
// service the process stays up for its roles.
TEST(Startup, SchemaInEveryDatabase) {
  orvo::testing::TestDatabase a(false), b(false);
  orvo::testing::FakeUms ums;
  TempDir dir;
  std::string conf = dir.Write(
      "orvo.yaml",
      "ums: {addr: " + ums.addr() + "}\ndatabase:\n  a: " + a.Yaml() + "\n  b: " + b.Yaml() +
          "\nserver: {db: a, http: false}\nhandlers: [{type: A2, db: a}, {type: SVR, db: b}]\n");
  const char* kTables[] = {"orvo_alert_claims", "orvo_alert_msgs", "orvo_alert_seen",
                           "orvo_alert_subs",   "orvo_alerts",     "orvo_audit",
                           "orvo_bindings",     "orvo_devices",    "orvo_events",
                           "orvo_heartbeats",   "orvo_ignore",     "orvo_net_hist",
                           "orvo_networks",     "orvo_params",     "orvo_readings",
                           "orvo_users",        "orvo_visits"};
  std::string lines;
  for (const char* t : kTables) lines += Sprintf("init table: %s.sql\n", t);

  std::map<std::string, std::string> first;
  for (int start = 0; start < 2; ++start) {
    orvo::testing::Process p({OrvoBinary(), "-conf", conf});
    ASSERT_TRUE(p.WaitForOutput(lines + lines)) << p.Out() << p.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(p.Running()) << p.Err();
    EXPECT_EQ(p.Out(), lines + lines);
    p.Kill();
    auto defsA = tableDefinitions(*a.pool());
    EXPECT_EQ(defsA.size(), std::size(kTables) + 2);  // and the two added without a line
    EXPECT_TRUE(defsA.contains("orvo_ignore_end"));
    EXPECT_TRUE(defsA.contains("orvo_net_hist_stamp"));
    EXPECT_EQ(defsA, tableDefinitions(*b.pool()));
    if (start == 0)
      first = defsA;
    else
      EXPECT_EQ(first, defsA);
  }
}

TEST(Startup, UnreachableDatabaseStops) {
  TempDir dir;
  std::string conf = dir.Write("orvo.yaml", "database: {main: {port: 1, name: x, pass: s3cret}}\n");
  auto r = RunProgram({OrvoBinary(), "-conf", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("ERROR: "));
  EXPECT_THAT(r.out, HasSubstr("main"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace orvo::app

namespace orvo::app {
namespace {

// An a2 instance pointed at a simulated platform collects every device's days by itself.
TEST(Roles, A2CollectsFromItsPlatform) {
  orvo::testing::TestDatabase db;
  orvo::testing::PlatformOptions opts;
  opts.devices = 12;
  opts.days = 2;
  opts.malformed = false;
  orvo::testing::Platform platform(opts);
  platform.Write(*db.pool());
  std::set<std::pair<size_t, std::string>> days;
  std::set<size_t> devices;
  for (const auto& hb : platform.heartbeats()) {
    days.insert({hb.device, DayText(hb.created)});
    devices.insert(hb.device);
  }

  orvo::testing::FakeUms ums;
  TempDir dir;
  std::string conf =
      dir.Write("orvo.yaml", "ums: {addr: " + ums.addr() + "}\ndatabase:\n  p: " + db.Yaml() +
                                 "\nhandlers: [{type: a2, db: p}]\n");
  orvo::testing::Process p({OrvoBinary(), "-conf", conf});
  auto count = [&](const char* sql) {
    int64_t n = 0;
    storage::Scan(storage::Query(*db.pool(), sql), n);
    return n;
  };
  EXPECT_TRUE(orvo::testing::Eventually(
      [&] {
        return !p.Running() ||
               count("SELECT COUNT(*) FROM orvo_heartbeats") >= static_cast<int64_t>(days.size());
      },
      std::chrono::seconds(60), "every device's days collected", std::chrono::milliseconds(200)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_heartbeats"), static_cast<int64_t>(days.size()))
      << p.Err();
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_devices"), static_cast<int64_t>(devices.size()));
  EXPECT_TRUE(p.Running()) << p.Err();
}

}  // namespace
}  // namespace orvo::app

namespace orvo::app {
namespace {

// With the HTTP service on, the API answers; a port already taken stops start-up.
TEST(Startup, ServesHttpAndReportsPortInUse) {
  orvo::testing::TestDatabase db;
  orvo::testing::FakeUms ums;
  TempDir dir;
  int port = orvo::testing::FreePort();
  std::string yaml = Sprintf(
      "port: %d\ntoken_seed: %s\nserver: {db: main, http: true}\n"
      "database:\n  main: %s\nums: {addr: %s}\n",
      port, orvo::testing::RandomTokenSeed(), db.Yaml(), ums.addr());
  std::string conf = dir.Write("orvo.yaml", yaml);
  orvo::testing::Process p({OrvoBinary(), "-conf", conf});
  ASSERT_TRUE(p.WaitForOutput("init table: orvo_users.sql")) << p.Err();
  orvo::testing::HttpResult version;
  EXPECT_TRUE(orvo::testing::Eventually(
      [&] {
        try {
          version = orvo::testing::Fetch(static_cast<uint16_t>(port), {"GET", "/api/version"});
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(10), "the HTTP service to accept connections",
      std::chrono::milliseconds(100)))
      << p.Err();
  EXPECT_EQ(version.status, 200);
  EXPECT_THAT(version.body, HasSubstr("\"data\": \"V651.ziza2d7\""));
  // No runtime-profiling pages, and no front-end page in their place.
  for (std::string path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile"}) {
    auto r = orvo::testing::Fetch(static_cast<uint16_t>(port), {"GET", path});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }

  // A second instance stops on the busy port before it opens any database: it never reaches a
  // database, reachable or not, and so leaves no aborted connection in its log.
  const std::string unreachable = Sprintf(
      "port: %d\ntoken_seed: %s\nserver: {db: main, http: true}\n"
      "database:\n  main: {port: 1, name: x}\nums: {addr: %s}\n",
      port, orvo::testing::RandomTokenSeed(), ums.addr());
  for (const std::string& second_conf : {conf, dir.Write("unreachable.yaml", unreachable)}) {
    SCOPED_TRACE(second_conf);
    auto second = RunProgram({OrvoBinary(), "-conf", second_conf});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.out,
                HasSubstr(Sprintf("ERROR: listen tcp :%d: bind: Address already in use", port)));
    EXPECT_THAT(second.out, Not(HasSubstr("init table")));
  }
  EXPECT_TRUE(p.Running());
}

}  // namespace
}  // namespace orvo::app

namespace orvo::app {
namespace {

// The user-management service must be configured and must know the realm of this system.
TEST(Startup, UserManagementRequired) {
  orvo::testing::TestDatabase db;
  orvo::testing::FakeUms ums;
  ums.SetRealms({});
  TempDir dir;
  const std::string base = "database:\n  main: " + db.Yaml() + "\n";
  auto none = RunProgram({OrvoBinary(), "-conf", dir.Write("a.yaml", base)});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.out, HasSubstr("ERROR: ums地址未配置"));
  auto realm = RunProgram(
      {OrvoBinary(), "-conf", dir.Write("b.yaml", base + "ums: {addr: " + ums.addr() + "}\n")});
  EXPECT_EQ(realm.status, 1);
  EXPECT_THAT(realm.out, HasSubstr("ERROR: ums未配置ORVO域"));
}

}  // namespace
}  // namespace orvo::app

namespace orvo::app {
namespace {

// -wxmenu creates the WeChat menu and ends; a refusal ends it with the "ERROR:" line.
TEST(Startup, WxMenuCreatesTheMenuAndEnds) {
  orvo::testing::FakeUms ums;
  orvo::testing::FakeWeChat wx("wxapp", "s3cret-app");
  TempDir dir;
  std::string conf =
      dir.Write("orvo.yaml", Sprintf("ums: {addr: %s}\nwx_appid: wxapp\nwx_secret: s3cret-app\n"
                                     "wx_redirect: https://orvo.example\nwx_scheme: http\n"
                                     "wx_api_host: %s\nwx_auth_host: %s\n",
                                     ums.addr(), wx.host(), wx.host()));
  auto made = RunProgram({OrvoBinary(), "-conf", conf, "-wxmenu"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "设置菜单成功\n");
  EXPECT_THAT(wx.MenuBody(), HasSubstr("redirect_uri=https://orvo.example/api/wxauth?opt=index"));

  wx.Answer("/cgi-bin/menu/create", {200, R"({"errcode":40018,"errmsg":"invalid button name"})"});
  auto refused = RunProgram({OrvoBinary(), "-conf", conf, "-wxmenu"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "ERROR: code: 40018\n, mesg: invalid button name\n");
  EXPECT_THAT(refused.out + refused.err, Not(HasSubstr("s3cret-app")));
}

}  // namespace
}  // namespace orvo::app

namespace orvo::app {
namespace {

// The daily rows with their device identity, in a fixed order.
std::vector<storage::Record> dailyRows(storage::Pool& db) {
  return storage::FetchRows(storage::Query(
      db,
      "SELECT d.network,d.skavid,d.type,d.usersn,d.parent,h.date,h.updated,h.props FROM "
      "orvo_heartbeats h JOIN orvo_devices d ON h.device_id=d.id ORDER BY d.skavid,h.date"));
}

// SIGTERM (and SIGINT) stop a busy instance, collecting a backlog of several batches from its
// platform and answering HTTP, cleanly: status 0, the log says so, every answer it gave is
// whole, and what it wrote are whole batches: started again, it ends with exactly the rows of
// a collection that was never stopped.
TEST(Lifecycle, SigtermStopsABusyInstanceCleanly) {
  orvo::testing::PlatformOptions opts;
  opts.devices = 200;
  opts.days = 250;  // 50,000 daily rows: three batches of at most 20,000
  opts.intervalMinutes = 1440;
  opts.malformed = false;
  opts.endMs = LocalMidnight(std::time(nullptr)) * 1000;
  orvo::testing::Platform platform(opts);
  orvo::testing::TestDatabase db, reference;
  platform.Write(*db.pool());
  platform.Write(*reference.pool());
  collection::fetchHeartbeats(*reference.pool());
  const std::vector<storage::Record> want = dailyRows(*reference.pool());
  ASSERT_GT(want.size(), 40000u);

  orvo::testing::FakeUms ums;
  TempDir dir;
  const int port = orvo::testing::FreePort();
  const std::string conf = dir.Write(
      "orvo.yaml",
      Sprintf("port: %d\ntoken_seed: %s\nums: {addr: %s}\n"
              "database:\n  p: %s\nserver: {db: p, http: true}\nhandlers: [{type: a2, db: p}]\n"
              "loops: {idle: 1s}\n",
              port, orvo::testing::RandomTokenSeed(), ums.addr(), db.Yaml()));
  auto count = [&] {
    int64_t n = 0;
    storage::Scan(storage::Query(*db.pool(), "SELECT COUNT(*) FROM orvo_heartbeats"), n);
    return n;
  };
  {
    orvo::testing::Process p({OrvoBinary(), "-conf", conf});
    // Busy: the first batch is in and the service answers.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         count() == 0 && p.Running();) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "nothing collected\n" << p.Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A client asks without pause until the service stops taking connections.
    std::vector<long> answers;  // read after the client ended
    std::atomic<size_t> answered{0};
    std::jthread client([&] {
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           std::chrono::steady_clock::now() < end;) {
        try {
          answers.push_back(
              orvo::testing::Fetch(static_cast<uint16_t>(port), {"GET", "/api/version"}).status);
          ++answered;
        } catch (const std::exception&) {
          if (answered > 0) return;                                    // no longer accepting
          std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not yet listening
        }
      }
    });
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         answered < 3 && p.Running();) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no answers\n" << p.Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0) << "orvo ended before the stop\n" << p.Err();
    const int status = p.Wait(std::chrono::seconds(60));
    client.join();
    EXPECT_EQ(status, 0) << p.Err();
    EXPECT_THAT(p.Err(), HasSubstr("received SIGTERM, stopping"));
    EXPECT_THAT(p.Err(), HasSubstr(": stopped\n"));
    EXPECT_GE(answers.size(), 3u);
    for (long s : answers) EXPECT_EQ(s, 200);
  }

  orvo::testing::Process again({OrvoBinary(), "-conf", conf});
  std::vector<storage::Record> got;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < end && again.Running();) {
    got = dailyRows(*db.pool());
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(kill(again.pid(), SIGINT), 0);
  EXPECT_EQ(again.Wait(std::chrono::seconds(60)), 0) << again.Err();
  EXPECT_THAT(again.Err(), HasSubstr("received SIGINT, stopping"));
}

}  // namespace
}  // namespace orvo::app
