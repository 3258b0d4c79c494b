/*
 * Checks the decoder from both sides: which values result from an empty and from a full document,
 * and which message each kind of bad input raises. Texts are passed to ParseConfig directly, so no
 * files are needed. Where our own code words the whole message it is compared in full; where the
 * YAML library words part of it, or only the target type matters, a fragment is searched for.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "testing/support/raised.h"

namespace orvo::app {
namespace {

TEST(ParseConfig, DefaultsAndKeys) {
  Config d = ParseConfig("---\n");  // an empty first document keeps every default
  EXPECT_EQ(d.port, 3240);
  EXPECT_FALSE(d.server.http);
  EXPECT_EQ(d.wx.api_host, "api.weixin.qq.com");
  EXPECT_EQ(d.wx.auth_host, "open.weixin.qq.com");
  EXPECT_EQ(d.wx.scheme, "https");
  // The default of 16 << 20 is 16 * 1048576 = 16777216 bytes.
  EXPECT_EQ(d.reply_limit, 16777216u);
  EXPECT_EQ(d.loops.busy, std::chrono::seconds(1));
  EXPECT_EQ(d.loops.idle, std::chrono::seconds(60));
  EXPECT_EQ(d.loops.networks, std::chrono::seconds(23));
  EXPECT_EQ(d.loops.params, std::chrono::seconds(37));
  EXPECT_EQ(d.loops.history, std::chrono::seconds(10));
  EXPECT_EQ(d.loops.sizes, std::chrono::minutes(1));
  EXPECT_EQ(d.loops.dbwait, std::chrono::minutes(1));
  EXPECT_EQ(d.loops.hourly, std::chrono::hours(1));

  // Gives values that differ from the defaults, so a key that was not read would show up. `busy`
  // and `params` are left out of `loops` on purpose for the check of kept defaults, and
  // `unknown_key` must pass without an error.
  Config c = ParseConfig(R"(
server: {db: main, http: true}
port: 8080
token_seed: 00112233445566778899aabbccddeeff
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
  const storage::DSN& m = c.database.at("main");
  EXPECT_EQ(m.port, 3307);
  EXPECT_EQ(m.args.at("parseTime"), "false");
  // `conn` is optional and must be present before the dereferences below, so this check ends the
  // test on failure.
  ASSERT_TRUE(m.conn);
  EXPECT_EQ(m.conn->life_time, std::chrono::minutes(3));
  EXPECT_EQ(m.conn->idle_time, std::chrono::seconds(90));
  EXPECT_TRUE(m.hosts.empty());
  // Host entries are kept as written, with or without a port; decoding does not split them.
  EXPECT_EQ(c.database.at("cluster").hosts,
            (std::vector<std::string>{"a.example:3306", "b.example", "[2001:db8::1]:3307"}));
  ASSERT_EQ(c.handlers.size(), 1u);
  // The letter case of the type is preserved by the decoder.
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
  // Zero is a valid pause and must not be taken for an absent key, which would leave 10 seconds.
  EXPECT_EQ(c.loops.history, std::chrono::seconds(0));
  EXPECT_EQ(c.loops.sizes, std::chrono::seconds(90));
  EXPECT_EQ(c.loops.dbwait, std::chrono::milliseconds(250));
  EXPECT_EQ(c.loops.hourly, std::chrono::minutes(5));
  EXPECT_EQ(c.loops.params, std::chrono::seconds(37));  // absent: kept
  EXPECT_TRUE(c.trusted.Contains("10.1.2.3"));
  EXPECT_TRUE(c.trusted.Contains("2001:db8::1"));
  EXPECT_FALSE(c.trusted.Contains("192.0.2.1"));
  // Neither loopback address is covered by the `cidr` list above, yet both count as trusted.
  EXPECT_TRUE(c.trusted.Contains("127.0.0.1"));
  EXPECT_TRUE(c.trusted.Contains("::1"));
}

TEST(ParseConfig, Errors) {
  // Empty text and text with only comments hold no document, unlike the "---" of the first test.
  EXPECT_EQ(testing::Raised([] { ParseConfig(""); }), "EOF");
  EXPECT_EQ(testing::Raised([] { ParseConfig("# only a comment\n"); }), "EOF");
  // An address without a prefix length is refused, not read as a single host.
  EXPECT_EQ(testing::Raised([] { ParseConfig("cidr: [10.0.0.1]"); }),
            "invalid CIDR address: 10.0.0.1");
  EXPECT_EQ(testing::Raised([] { ParseConfig("cidr: [10.0.0.0/33]"); }),
            "invalid CIDR address: 10.0.0.0/33");
  // Either half of the host and port pair is enough to clash with `hosts`.
  for (const char* both :
       {"database: {c: {host: a, hosts: [b, c]}}", "database: {c: {port: 3307, hosts: [b, c]}}"}) {
    EXPECT_EQ(testing::Raised([&] { ParseConfig(both); }),
              "database \"c\": give either 'host' and 'port' or 'hosts', not both");
  }
  // 65536 is one above the largest uint16, so it parses as a number and fails the range check.
  EXPECT_EQ(testing::Raised([] { ParseConfig("port: 65536"); }),
            "yaml: line 1: cannot unmarshal !!scalar `65536` into uint16");
  EXPECT_EQ(testing::Raised([] { ParseConfig("loops: {idle: -1s}"); }),
            "loops.idle must not be negative");
  EXPECT_EQ(testing::Raised([] { ParseConfig("loops: {busy: soon}"); }),
            "yaml: line 1: cannot unmarshal !!scalar `soon` into time.Duration");
  // The list is never closed, so the library words the rest of the message and only our prefix is
  // checked.
  EXPECT_NE(testing::Raised([] { ParseConfig("server: [1, 2"); }).find("yaml: line"),
            std::string::npos);
  EXPECT_NE(testing::Raised([] { ParseConfig("server: {http: maybe}"); }).find("into bool"),
            std::string::npos);
  // A text on which the YAML library's reader of all documents never ends: only the first is
  // read.
  EXPECT_NE(testing::Raised([] {
              // This first document is a list, so the error comes from the check that the top
              // level is a map, which names main.config.
              ParseConfig("- m: x\n  c:\n    (a in (\n\"b\",\n    \"c\"\n    )  )  \n    )");
            }).find("main.config"),
            std::string::npos);
}

}  // namespace
}  // namespace orvo::app
