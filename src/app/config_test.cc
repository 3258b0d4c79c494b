#include "app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/failure.h"
#include "testing/support/raised.h"
#include "testing/support/token_seed.h"

namespace orvo::app {
namespace {

TEST(ParseConfig, DefaultsAndKeys) {
  Config d = ParseConfig("---\n");  // an empty first document keeps every default
  EXPECT_EQ(d.port, 3240);
  EXPECT_FALSE(d.server.http);
  EXPECT_EQ(d.wx.api_host, "api.weixin.qq.com");
  EXPECT_EQ(d.wx.auth_host, "open.weixin.qq.com");
  EXPECT_EQ(d.wx.scheme, "https");
  EXPECT_EQ(d.reply_limit, 16777216u);
  EXPECT_EQ(d.loops.busy, std::chrono::seconds(1));
  EXPECT_EQ(d.loops.idle, std::chrono::seconds(60));
  EXPECT_EQ(d.loops.networks, std::chrono::seconds(23));
  EXPECT_EQ(d.loops.params, std::chrono::seconds(37));
  EXPECT_EQ(d.loops.history, std::chrono::seconds(10));
  EXPECT_EQ(d.loops.sizes, std::chrono::minutes(1));
  EXPECT_EQ(d.loops.dbwait, std::chrono::minutes(1));
  EXPECT_EQ(d.loops.hourly, std::chrono::hours(1));
  EXPECT_EQ(d.server.client_connections, 64);
  EXPECT_EQ(d.server.exports, 4);
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string host = name;
  std::ranges::transform(host, host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const std::vector<std::string> hosts = host == "localhost"
                                             ? std::vector<std::string>{"localhost"}
                                             : std::vector<std::string>{host, "localhost"};
  EXPECT_EQ(d.server.hosts, hosts);

  const std::string seed = testing::RandomTokenSeed();
  Config c = ParseConfig(R"(
server: {db: main, http: true, hosts: [Orvo.Example.org, orvo-2], client_connections: 8,
         exports: 1}
port: 8080
token_seed: )" + seed + R"(
cidr: [10.0.0.0/8, "2001:db8::/32"]
database:
  main: {host: db.example, port: 3307, user: u, pass: p, name: orvo,
         args: {parseTime: "false"}, conn: {life_time: 3m, max_open: 5, max_idle: 2, idle_time: 90s}}
  cluster: {hosts: [a.example:3306, "b.example", "[2001:db8::1]:3307"], user: u, name: orvo}
handlers:
  - {type: A2, db: main, remotes: {central: 192.0.2.7}}
logging: {path: logs, split: 1000, keep: 3, debug: true, trace: 2}
wx_api_host: 127.0.0.1:8001
wx_auth_host: 127.0.0.1:8002
wx_scheme: http
reply_limit: 1048576
loops: {idle: 2s, networks: 500ms, history: 0s, sizes: 90s, dbwait: 250ms, hourly: 5m}
unknown_key: ignored
)");
  EXPECT_EQ(c.port, 8080);
  EXPECT_TRUE(c.server.http);
  EXPECT_EQ(c.server.db, "main");
  EXPECT_EQ(c.server.hosts, (std::vector<std::string>{"orvo.example.org", "orvo-2"}));
  EXPECT_EQ(c.server.client_connections, 8);
  EXPECT_EQ(c.server.exports, 1);
  EXPECT_EQ(c.token_seed, seed);
  EXPECT_TRUE(ParseConfig("server: {hosts: []}").server.hosts.empty());  // addresses only
  const storage::DSN& m = c.database.at("main");
  EXPECT_EQ(m.port, 3307);
  EXPECT_EQ(m.args.at("parseTime"), "false");
  ASSERT_TRUE(m.conn);
  EXPECT_EQ(m.conn->life_time, std::chrono::minutes(3));
  EXPECT_EQ(m.conn->idle_time, std::chrono::seconds(90));
  EXPECT_TRUE(m.hosts.empty());
  EXPECT_EQ(c.database.at("cluster").hosts,
            (std::vector<std::string>{"a.example:3306", "b.example", "[2001:db8::1]:3307"}));
  ASSERT_EQ(c.handlers.size(), 1u);
  EXPECT_EQ(c.handlers[0].type, "A2");
  EXPECT_EQ(c.handlers[0].remotes.at("central"), "192.0.2.7");
  EXPECT_EQ(c.logging.split, 1000);
  EXPECT_EQ(c.logging.trace, 2);
  EXPECT_EQ(c.wx.api_host, "127.0.0.1:8001");
  EXPECT_EQ(c.wx.auth_host, "127.0.0.1:8002");
  EXPECT_EQ(c.wx.scheme, "http");
  EXPECT_EQ(c.reply_limit, 1048576u);
  EXPECT_EQ(c.loops.idle, std::chrono::seconds(2));
  EXPECT_EQ(c.loops.networks, std::chrono::milliseconds(500));
  EXPECT_EQ(c.loops.history, std::chrono::seconds(0));
  EXPECT_EQ(c.loops.sizes, std::chrono::seconds(90));
  EXPECT_EQ(c.loops.dbwait, std::chrono::milliseconds(250));
  EXPECT_EQ(c.loops.hourly, std::chrono::minutes(5));
  EXPECT_EQ(c.loops.params, std::chrono::seconds(37));  // absent: kept
  EXPECT_TRUE(c.trusted.Contains("10.1.2.3"));
  EXPECT_TRUE(c.trusted.Contains("2001:db8::1"));
  EXPECT_FALSE(c.trusted.Contains("192.0.2.1"));
  EXPECT_TRUE(c.trusted.Contains("127.0.0.1"));
  EXPECT_TRUE(c.trusted.Contains("::1"));
}

TEST(ParseConfig, Errors) {
  EXPECT_EQ(testing::Raised([] { ParseConfig(""); }), "EOF");
  EXPECT_EQ(testing::Raised([] { ParseConfig("# only a comment\n"); }), "EOF");
  EXPECT_EQ(testing::Raised([] { ParseConfig("cidr: [10.0.0.1]"); }),
            "invalid CIDR address: 10.0.0.1");
  EXPECT_EQ(testing::Raised([] { ParseConfig("cidr: [10.0.0.0/33]"); }),
            "invalid CIDR address: 10.0.0.0/33");
  EXPECT_EQ(testing::Raised([] { ParseConfig("port: 65536"); }),
            "yaml: line 1: cannot unmarshal !!scalar `65536` into uint16");
  EXPECT_EQ(testing::Raised([] { ParseConfig("loops: {busy: soon}"); }),
            "yaml: line 1: cannot unmarshal !!scalar `soon` into time.Duration");
  EXPECT_NE(testing::Raised([] { ParseConfig("server: [1, 2"); }).find("yaml: line"),
            std::string::npos);
  EXPECT_NE(testing::Raised([] { ParseConfig("server: {http: maybe}"); }).find("into bool"),
            std::string::npos);
  // A text on which the YAML library's reader of all documents never ends: only the first is
  // read.
  EXPECT_NE(testing::Raised([] {
              ParseConfig("- m: x\n  c:\n    (a in (\n\"b\",\n    \"c\"\n    )  )  \n    )");
            }).find("main.config"),
            std::string::npos);
}

TEST(ParseConfig, AccessSection) {
  const Config d = ParseConfig("port: 3240");
  EXPECT_FALSE(d.access.deny_unbound);
  EXPECT_EQ(d.access.refresh, std::chrono::seconds(10));
  const Config c = ParseConfig("access: {deny_unbound: true, refresh: 2m}");
  EXPECT_TRUE(c.access.deny_unbound);
  EXPECT_TRUE(c.alerts.deny_unbound) << "subscriptions follow the same rule";
  EXPECT_EQ(c.access.refresh, std::chrono::minutes(2));
}

// Values that parse but would break the service are refused at start, naming the key.
TEST(ParseConfig, RefusesValuesThatBreakTheService) {
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"loops: {idle: 0s}", "loops.idle must be longer than 0s"},
      {"loops: {busy: -1s}", "loops.busy must be longer than 0s"},
      {"loops: {sizes: 0s}", "loops.sizes must be longer than 0s"},
      {"loops: {dbwait: 0ms}", "loops.dbwait must be longer than 0s"},
      {"loops: {hourly: 0s}", "loops.hourly must be longer than 0s"},
      {"loops: {networks: -1s}", "loops.networks must not be negative"},
      {"loops: {history: -5m}", "loops.history must not be negative"},
      {"forecast: {window_days: 0}", "forecast.window_days must be at least 1"},
      {"forecast: {window_days: 500}", "forecast.window_days must be at most 400"},
      {"forecast: {min_basis_days: 1}", "forecast.min_basis_days must be at least 2"},
      {"forecast: {storm_factor: -1}", "forecast.storm_factor must not be negative"},
      {"forecast: {moved_days: 0}", "forecast.moved_days must be at least 1"},
      {"visits: {stale_days: -1}", "visits.stale_days must be between 0 and 3650"},
      {"map: {tiles: {url: \"javascript:alert(1)//{z}/{x}/{y}\"}}",
       "map.tiles.url must be an http(s) address or a path with {z}, {x} and {y}"},
      {"map: {tiles: {url: \"//tiles.example/{z}/{x}/{y}.png\"}}",
       "map.tiles.url must be an http(s) address or a path with {z}, {x} and {y}"},
      {"map: {tiles: {url: \"https://tiles.example/tile.png\"}}",
       "map.tiles.url must be an http(s) address or a path with {z}, {x} and {y}"},
      {"map: {due_days: 0}", "map.due_days must be at least 1"},
      {"map: {due_days: 400}", "map.due_days must be at most 365"},
      {"map: {refresh: -1s}", "map.refresh must not be negative"},
      {"reply_limit: 0", "reply_limit must be at least 1"},
      {"server: {max_connections: 0}", "server.max_connections must be at least 1"},
      {"server: {client_connections: 0}", "server.client_connections must be at least 1"},
      {"server: {exports: -1}", "server.exports must be at least 1"},
      {"server: {hosts: [\"orvo.example:3240\"]}",
       "server.hosts: \"orvo.example:3240\" is not a host name (no scheme, port or path)"},
      {"server: {hosts: [\"https://orvo.example\"]}",
       "server.hosts: \"https://orvo.example\" is not a host name (no scheme, port or path)"},
      {"server: {hosts: [\"\"]}",
       "server.hosts: \"\" is not a host name (no scheme, port or path)"},
      {"database: {c: {hosts: [\"db1:\"], user: u}}",
       "database \"c\": invalid DSN: hosts entry \"db1:\": bad port"},
      {"database: {c: {hosts: [\"[::1]:\"]}}",
       "database \"c\": invalid DSN: hosts entry \"[::1]:\": bad port"},
      {"database: {c: {hosts: [db1, \"db2:0\"], user: u}}",
       "database \"c\": invalid DSN: hosts entry \"db2:0\": bad port"},
      {"database: {c: {port: -1}}", "database \"c\": invalid DSN: port -1 is not a port number"},
      {"database: {c: {port: 70000}}",
       "database \"c\": invalid DSN: port 70000 is not a port number"},
      {"database: {c: {host: a, hosts: [b, c]}}",
       "database \"c\": invalid DSN: give either 'host' and 'port' or 'hosts', not both"},
      {"database: {c: {port: 3307, hosts: [b, c]}}",
       "database \"c\": invalid DSN: give either 'host' and 'port' or 'hosts', not both"},
      {"database: {c: {host: db.example}}", "database \"c\": invalid DSN: missing 'user'"},
      {"database: {c: {args: {readTimeout: -1s}}}",
       "database \"c\": invalid DSN: readTimeout must not be negative (0: no limit)"},
      {"database: {c: {args: {timeout: -5s}}}",
       "database \"c\": invalid DSN: timeout must not be negative (0: no limit)"},
      {"database: {c: {args: {writeTimeout: -100ms}}}",
       "database \"c\": invalid DSN: writeTimeout must not be negative (0: no limit)"},
      {"access: {refresh: 0s}", "access.refresh must be longer than 0s"},
      {"alerts: {every: 0s}", "alerts.every must be longer than 0s"},
      {"alerts: {open_after: -1m}", "alerts.open_after must not be negative"},
      {"alerts: {digest_hour: 24}", "alerts.digest_hour must be from 0 to 23"},
      {"alerts: {due_days: -1}", "alerts.due_days must be from 0 to 365"},
      {"alerts: {keep_days: 1}", "alerts.keep_days must be 0 or from 2 to 3650"},
      {"alerts: {retry_limit: 0}", "alerts.retry_limit must be at least 1"},
      {"alerts: {webhooks: {ops: {url: \"http://h/x\"}}}",
       "alerts.webhooks.* needs 'url' and 'secret'"},
      {"alerts: {escalation: {N1: [{channel: sms, target: x}]}}",
       "alerts.escalation.*[]: channel must be wechat, webhook or email"},
      {"alerts: {escalation: {N1: [{channel: webhook, target: ops}]}}",
       "alerts.escalation.*[]: no webhook named 'ops'"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::Raised([&] { ParseConfig(c.yaml); }), c.error);

  // The edges that stay valid: a first run at once, no database time limit, the smallest
  // counts, a cluster node's default port.
  const Config ok = ParseConfig(
      "loops: {networks: 0s, params: 0s, history: 0s, busy: 1ms}\nreply_limit: 1\n"
      "server: {max_connections: 1, client_connections: 1, exports: 1}\n"
      "database: {c: {hosts: [db1, \"[::1]:3307\"], user: u, args: {readTimeout: 0s}}}");
  EXPECT_EQ(ok.loops.history, std::chrono::milliseconds(0));

  const forecast::Settings f = ParseConfig(
                                   "forecast: {low_battery_pct: 25.5, silent_on: false, "
                                   "silent_days: 3, station_low_volts: 11, reboot_on: false, "
                                   "moved_meters: 500, moved_days: 3}")
                                   .forecast;
  EXPECT_EQ(f.low_battery_pct, 25.5);
  EXPECT_FALSE(f.silent_on);
  EXPECT_EQ(f.silent_days, 3);
  EXPECT_EQ(f.station_low_volts, 11);
  EXPECT_FALSE(f.reboot_on);
  EXPECT_EQ(f.moved_meters, 500);
  EXPECT_EQ(f.moved_days, 3);
  EXPECT_TRUE(f.storm_on);  // the defaults stay
  EXPECT_TRUE(f.clock_on);
  EXPECT_EQ(f.clock_minutes, 5);
  EXPECT_EQ(f.window_days, 31);
  EXPECT_EQ(ok.database.at("c").args.at("readTimeout"), "0s");
  EXPECT_TRUE(ok.map.tiles.empty());
  EXPECT_FALSE(ok.map.gcj02);
  const geo::Settings m =
      ParseConfig(
          "map: {tiles: {url: \"/tiles/{z}/{x}/{y}.png\", attribution: 局域网}, gcj02: "
          "true, due_days: 7, refresh: 0s}")
          .map;
  EXPECT_EQ(m.tiles, "/tiles/{z}/{x}/{y}.png");
  EXPECT_EQ(m.attribution, "局域网");
  EXPECT_TRUE(m.gcj02);
  EXPECT_EQ(m.due_days, 7);
  EXPECT_EQ(m.refresh, std::chrono::milliseconds(0));
  EXPECT_EQ(ok.map.refresh, std::chrono::minutes(1));
  EXPECT_FALSE(ok.alerts.enabled);

  const Config alerting = ParseConfig(
      "alerts: {open_after: 0s, repeat_every: 0s, webhooks: {ops: {url: \"http://h/x\", secret: "
      "s}}, escalation: {N1: [{channel: webhook, target: ops}, {channel: email, target: "
      "a@b.org}]}}");
  EXPECT_TRUE(alerting.alerts.enabled);
  EXPECT_EQ(alerting.alerts.repeat_every, std::chrono::milliseconds(0));
  EXPECT_EQ(alerting.alerts.escalation.at("N1").size(), 2u);
  EXPECT_EQ(alerting.alerts.webhooks.at("ops").secret, "s");
}

// A seed that signs tokens must not be one an attacker tries first. A seed that is not 32
// hexadecimal digits is left to the start-up check, which needs one only when HTTP runs.
TEST(ParseConfig, RefusesGuessableTokenSeeds) {
  const std::string how =
      ", so tokens signed with it can be forged; make a new one with "
      "`openssl rand -hex 16`";
  const struct {
    std::string seed, why;
  } weak[] = {
      {"00112233445566778899aabbccddeeff", "it is the example printed in the documentation"},
      {"00112233445566778899AABBCCDDEEFF", "it is the example printed in the documentation"},
      {"00000000000000000000000000000000", "fewer than 8 different digits"},
      {"deadbeefdeadbeefdeadbeefdeadbeef", "fewer than 8 different digits"},
      {"7a3f09c37af039c0a7f3c90a3f7c0a93", "fewer than 8 different digits"},
      {"0123456789abcdef0123456789abcdef", "its digits run up or down"},
      {"fedcba9876543210fedcba9876543210", "its digits run up or down"},
      {"0123456789abcdeffedcba9876543210", "its digits run up or down"},
      {"13579bdf13579bdf13579bdf13579bdf", "it repeats a short block"},
      {"a1b2c3d4e5f6a7b8a1b2c3d4e5f6a7b8", "it repeats a short block"},
  };
  for (const auto& w : weak) {
    EXPECT_EQ(testing::Raised([&] { ParseConfig("token_seed: " + w.seed); }),
              "token_seed is refused: " + w.why + how)
        << w.seed;
  }
  for (const std::string& fine :
       {testing::RandomTokenSeed(), std::string("8e2f0c51d7a94b63f1a07e3c9d26b845"),
        std::string("REPLACE-WITH-32-HEX-DIGITS"), std::string("0011"), std::string()}) {
    EXPECT_EQ(ParseConfig("token_seed: '" + fine + "'").token_seed, fine);
  }
}

}  // namespace
}  // namespace orvo::app
