#include "storage/db.h"

#include <errmsg.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>

#include "testing/db/test_database.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/mariadb/private_mariadb.h"
#include "testing/support/eventually.h"
#include "testing/support/raised.h"

namespace orvo::storage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::exception_ptr caught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The database failure that `err` holds; a blank one and a test failure for anything else.
DBError dbError(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const DBError& e) {
    return e;
  } catch (...) {
  }
  ADD_FAILURE() << "not a database failure: " << ErrorText(err);
  return DBError("", 0);
}

// Kills connection `id` and waits until the server has let go of it.
void kill(Operator& op, int64_t id) {
  Exec(op, "KILL ?", id);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return !Scan(Query(op, "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID=?", id));
      },
      10s, "the server to let go of a killed connection"));
}

DSN dsn(std::string host, int port, std::string user, std::string pass, std::string name,
        std::map<std::string, std::string> args = {}) {
  DSN d;
  d.host = std::move(host);
  d.port = port;
  d.user = std::move(user);
  d.pass = std::move(pass);
  d.name = std::move(name);
  d.args = std::move(args);
  return d;
}

ConnCtrl limits(int maxOpen, int maxIdle = 0) {
  ConnCtrl c;
  c.max_open = maxOpen;
  c.max_idle = maxIdle;
  return c;
}

int64_t count(Operator& op, std::string_view table) {
  int64_t n = -1;
  Scan(Query(op, Sprintf("SELECT COUNT(*) FROM %s", table)), n);
  return n;
}

TEST(DSNString, DefaultsMaskingAndErrors) {
  struct Case {
    DSN dsn;
    std::string want;
  };
  const Case cases[] = {
      {dsn("", 0, "", "", "orvo"), "root@tcp(127.0.0.1:3306)/orvo?loc=Local&parseTime=true"},
      {dsn("localhost", 0, "", "", ""), "root@tcp(localhost:3306)/?loc=Local&parseTime=true"},
      {dsn("::1", 3307, "", "", "x"), "root@tcp([::1]:3307)/x?loc=Local&parseTime=true"},
      {dsn("db.example", 0, "u", "s3cret", "orvo"),
       "u:***@tcp(db.example:3306)/orvo?loc=Local&parseTime=true"},
      {dsn("", 0, "", "", "n", {{"parseTime", "false"}, {"loc", "Asia/Shanghai"}}),
       "root@tcp(127.0.0.1:3306)/n?loc=Asia%2FShanghai&parseTime=false"},
      {dsn("", 0, "", "", "", {{"charset", "a b,c/d;e"}}),
       "root@tcp(127.0.0.1:3306)/?charset=a%20b%2Cc%2Fd%3Be&loc=Local&parseTime=true"},
  };
  for (const Case& c : cases) EXPECT_EQ(DSNString(c.dsn), c.want);

  EXPECT_EQ(testing::Raised([] { DSNString(dsn("db.example", 0, "", "p", "")); }),
            "invalid DSN: missing 'user'");
}

// A cluster's nodes: each with its port or 3306, IPv6 in brackets; a node list mixed with the
// single-server form, or an entry that names no host or a bad port, is refused.
TEST(DSNString, ClusterNodes) {
  auto nodes = [](std::vector<std::string> hosts, std::string user = "") {
    DSN d = dsn("", 0, std::move(user), "", "orvo");
    d.hosts = std::move(hosts);
    return d;
  };
  EXPECT_EQ(DSNString(nodes({"127.0.0.1:33316", "localhost", "[::1]:33318"})),
            "root@tcp(127.0.0.1:33316,localhost:3306,[::1]:33318)/orvo?loc=Local&parseTime=true");
  EXPECT_EQ(DSNString(nodes({"db1.example", "db2.example:3307"}, "u")),
            "u@tcp(db1.example:3306,db2.example:3307)/orvo?loc=Local&parseTime=true");
  struct Bad {
    DSN dsn;
    std::string error;
  };
  DSN both = nodes({"127.0.0.1:1"});
  both.host = "127.0.0.1";
  DSN withPort = nodes({"127.0.0.1:1"});
  withPort.port = 3306;
  const Bad bad[] = {
      {both, "invalid DSN: give either 'host' and 'port' or 'hosts', not both"},
      {withPort, "invalid DSN: give either 'host' and 'port' or 'hosts', not both"},
      {nodes({"127.0.0.1", "db.example"}), "invalid DSN: missing 'user'"},
      {nodes({":3306"}), "invalid DSN: hosts entry \":3306\" names no host"},
      {nodes({"a:0"}), "invalid DSN: hosts entry \"a:0\": bad port"},
      {nodes({"a:65536"}), "invalid DSN: hosts entry \"a:65536\": bad port"},
      {nodes({"a:x"}), "invalid DSN: hosts entry \"a:x\": bad port"},
      {nodes({"::1:3306"}), "invalid DSN: hosts entry \"::1:3306\": put an IPv6 address in []"},
      {nodes({"[::1"}), "invalid DSN: hosts entry \"[::1\" lacks ']'"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(testing::Raised([&] { DSNString(b.dsn); }), b.error);
    EXPECT_EQ(testing::Raised([&] { MustConnect(b.dsn); }), b.error);
  }
}

TEST(DSNString, ParameterErrors) {
  EXPECT_EQ(testing::Raised([] { MustConnect(dsn("10.0.0.1", 0, "", "", "")); }),
            "invalid DSN: missing 'user'");
  EXPECT_THAT(testing::Raised([] {
                MustConnect(dsn("", 0, "", "", "", {{"loc", "Europe/Paris"}}));
              }),
              HasSubstr("loc \"Europe/Paris\" is not supported"));
  EXPECT_THAT(testing::Raised([] {
                MustConnect(dsn("", 0, "", "", "", {{"parseTime", "yes"}}));
              }),
              HasSubstr("invalid bool value"));
  EXPECT_THAT(testing::Raised([] {
                MustConnect(dsn("", 0, "", "", "", {{"timeout", "soon"}}));
              }),
              HasSubstr("invalid DSN: timeout:"));
}

TEST(Record, AccessorsAndJSON) {
  const Record r{{"big", "9223372036854775808"},
                 {"f", "1.5"},
                 {"e", "1e3"},
                 {"i", "-42"},
                 {"p", "+7"},
                 {"n", std::nullopt},
                 {"s", "abc"},
                 {"z", ""}};
  struct Case {
    std::string col;
    int64_t i;
    double f;
    std::string s;
  };
  const Case cases[] = {
      {"i", -42, -42, "-42"},
      {"p", 7, 7, "+7"},
      {"f", 0, 1.5, "1.5"},
      {"e", 0, 1000, "1e3"},
      {"big", 0, 9223372036854775808.0, "9223372036854775808"},
      {"s", 0, 0, "abc"},
      {"z", 0, 0, ""},
      {"n", 0, 0, ""},
      {"missing", 0, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.Int(c.col), c.i) << c.col;
    EXPECT_EQ(r.Float64(c.col), c.f) << c.col;
    EXPECT_EQ(r.Str(c.col), c.s) << c.col;
  }
  EXPECT_EQ(nlohmann::json(Record{{"b", std::nullopt}, {"a", "1"}}).dump(),
            R"({"a":"1","b":null})");
  EXPECT_EQ(nlohmann::json(Record{}).dump(), "{}");
}

class DBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testing::TestDatabase(false);
    Exec(*db_->pool(),
         "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, "
         "d DOUBLE, f FLOAT, dt DATETIME(3), day DATE, txt LONGTEXT, j JSON, "
         "k VARCHAR(64) UNIQUE)");
  }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override { Exec(pool(), "DELETE FROM t"); }

  static Pool& pool() { return *db_->pool(); }
  static DB connect(std::map<std::string, std::string> args) {
    DSN d = db_->dsn();
    d.args = std::move(args);
    return MustConnect(d);
  }

  static inline testing::TestDatabase* db_;
};

TEST_F(DBTest, ValuesTravelBoundAndReadBackAsText) {
  const std::string longText(5000, 'x');
  const std::string tricky = "O'Brien\"; DROP TABLE t; -- 设备";
  Result r = Exec(pool(), "INSERT INTO t (i,u,d,f,dt,day,txt,j,k) VALUES (?,?,?,?,?,?,?,?,?)",
                  int64_t{-9007199254740993}, uint64_t{18446744073709551615u}, 0.1, 12.1f,
                  "2024-05-01 13:04:05.120", "2024-05-01", longText, R"({"a": [1, 2]})", tricky);
  EXPECT_EQ(r.RowsAffected(), 1);
  EXPECT_GT(r.LastInsertId(), 0);
  Exec(pool(), "INSERT INTO t (i,k) VALUES (?,?)", nullptr, std::optional<std::string>());

  auto rows = FetchRows(Query(pool(), "SELECT i,u,d,f,dt,day,txt,j,k,id AS n FROM t ORDER BY id"));
  ASSERT_EQ(rows.size(), 2u);
  const Record& a = rows[0];
  EXPECT_EQ(a.Str("i"), "-9007199254740993");
  EXPECT_EQ(a.Str("u"), "18446744073709551615");
  EXPECT_EQ(a.Str("d"), "0.1");
  EXPECT_EQ(a.Str("f"), "12.1");
  EXPECT_EQ(a.Str("dt"), "2024-05-01T13:04:05.12+08:00");
  EXPECT_EQ(a.Str("day"), "2024-05-01T00:00:00+08:00");
  EXPECT_EQ(a.Str("txt"), longText);
  EXPECT_EQ(nlohmann::json::parse(a.Str("j")), nlohmann::json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(a.Str("k"), tricky);
  EXPECT_EQ(a.Int("n"), r.LastInsertId());
  const Record& b = rows[1];
  EXPECT_FALSE(b.at("i").has_value());
  EXPECT_FALSE(b.at("k").has_value());
  EXPECT_EQ(count(pool(), "t"), 2);  // the statement text in a value stayed a value

  // parseTime off: the server's text; loc UTC: the same wall time read as UTC.
  auto plain = FetchRows(
      Query(*connect({{"parseTime", "false"}}), "SELECT dt FROM t WHERE id=?", r.LastInsertId()));
  EXPECT_EQ(plain.at(0).Str("dt"), "2024-05-01 13:04:05.120");
  auto utc =
      FetchRows(Query(*connect({{"loc", "UTC"}}), "SELECT dt FROM t WHERE id=?", r.LastInsertId()));
  EXPECT_EQ(utc.at(0).Str("dt"), "2024-05-01T13:04:05.12Z");
}

TEST_F(DBTest, FailingStatementsAreLoggedWithTheirArguments) {
  ::testing::internal::CaptureStderr();
  const std::string err = testing::Raised(
      [] { Exec(pool(), "INSERT INTO nope VALUES (?,?,?,?)", 1, "x", nullptr, 2.5); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Error 1146 (42S02): Table"));
  EXPECT_THAT(err, HasSubstr("nope' doesn't exist"));
  EXPECT_THAT(log, HasSubstr("[rowd] ERR: " + err +
                             "\n[rowd] SQL: INSERT INTO nope VALUES "
                             "(?,?,?,?)\n[rowd]   ARG0 (int64): 1\n[rowd]   ARG1 (string): x\n"
                             "[rowd]   ARG2 (<nil>): <nil>\n[rowd]   ARG3 (float64): 2.5\n"));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testing::Raised([] { Query(pool(), "SELECT ?+?", 1); }),
            "sql: expected 2 arguments, got 1");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[rowd] SQL: SELECT ?+?"));

  // The connection that saw the failures still serves.
  int64_t one = 0;
  EXPECT_TRUE(Scan(Query(pool(), "SELECT 1"), one));
  EXPECT_EQ(one, 1);
}

TEST_F(DBTest, ScanAndFetchRow) {
  for (int i = 1; i <= 5; ++i)
    Exec(pool(), "INSERT INTO t (i,k) VALUES (?,?)", i, Sprintf("k%d", i));

  EXPECT_FALSE(Scan(Query(pool(), "SELECT i FROM t WHERE i>?", 100)));
  EXPECT_TRUE(Scan(Query(pool(), "SELECT i FROM t WHERE i=?", 3)));
  int64_t i = 0;
  std::string k;
  std::optional<std::string> d;
  EXPECT_TRUE(Scan(Query(pool(), "SELECT i,k,d FROM t WHERE i=?", 3), i, k, d));
  EXPECT_EQ(i, 3);
  EXPECT_EQ(k, "k3");
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(testing::Raised([&] { Scan(Query(pool(), "SELECT i,k FROM t"), i); }),
            "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_THAT(testing::Raised([&] { Scan(Query(pool(), "SELECT d FROM t"), k); }),
              HasSubstr("converting NULL to string is unsupported"));
  EXPECT_THAT(testing::Raised([&] { Scan(Query(pool(), "SELECT k FROM t"), i); }),
              HasSubstr("converting \"k1\" to int64: invalid syntax"));

  std::vector<int64_t> seen;
  FetchRow(Query(pool(), "SELECT i FROM t ORDER BY i"), [&](Record& r) {
    seen.push_back(r.Int("i"));
    return r.Int("i") < 3;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  Exec(pool(), "SELECT i FROM t");  // rows nobody reads are discarded
  EXPECT_TRUE(Scan(Query(pool(), "SELECT i FROM t WHERE i=?", 5)));
  EXPECT_TRUE(FetchRows(Rows{}).empty());
}

// Reading a row at a time gives the texts a full read gives, for every kind of column (a text
// longer than the read buffer, NULLs, numbers, times), on a pool, on a transaction and through
// an operator that has only `query`.
TEST_F(DBTest, QueryEachGivesTheRowsQueryGives) {
  Exec(pool(), "INSERT INTO t (i,u,d,f,dt,day,txt,k) VALUES (?,?,?,?,?,?,?,?)", -7, 7u, 0.1, 12.1f,
       "2024-05-01 13:04:05.120", "2024-05-01", std::string(5000, 'x'), "a");
  Exec(pool(), "INSERT INTO t (i,k) VALUES (?,?)", 2, "b");
  Exec(pool(), "INSERT INTO t (i,txt,k) VALUES (?,?,?)", 3, "short", "c");
  const char* sql = "SELECT i,u,d,f,dt,day,txt,k FROM t WHERE i<>? ORDER BY k";
  const Rows want = Query(pool(), sql, 99);
  ASSERT_EQ(want.rows.size(), 3u);

  struct QueryOnly : Operator {
    Pool& p;
    explicit QueryOnly(Pool& p) : p(p) {}
    Rows query(std::string_view sql, std::span<const Value> args) override {
      return p.query(sql, args);
    }
    Result exec(std::string_view sql, std::span<const Value> args) override {
      return p.exec(sql, args);
    }
  } queryOnly(pool());
  Tx tx = Begin(pool());
  for (Operator* op : std::initializer_list<Operator*>{&pool(), &tx, &queryOnly}) {
    std::vector<std::vector<std::optional<std::string>>> got;
    QueryEach(
        *op, [&](RowView r) { got.emplace_back(r.begin(), r.end()); }, sql, 99);
    EXPECT_EQ(got, want.rows);
  }
  int calls = 0;
  QueryEach(
      tx, [&](RowView) { ++calls; }, "SELECT i FROM t WHERE i>?", 100);
  EXPECT_EQ(calls, 0);
}

// A failure raised while the rows come ends the read and is raised; the rows left are discarded,
// so the transaction's connection answers the next statement.
TEST_F(DBTest, QueryEachCutShortLeavesTheConnectionUsable) {
  for (int i = 1; i <= 50; ++i)
    Exec(pool(), "INSERT INTO t (i,k) VALUES (?,?)", i, Sprintf("k%d", i));
  Tx tx = Begin(pool());
  std::vector<std::string> seen;
  EXPECT_EQ(testing::Raised([&] {
              QueryEach(
                  tx,
                  [&](RowView r) {
                    seen.emplace_back(*r[0]);
                    if (seen.size() == 2) Raise("enough");
                  },
                  "SELECT k FROM t ORDER BY i");
            }),
            "enough");
  EXPECT_EQ(seen, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(count(tx, "t"), 50);
  Exec(tx, "DELETE FROM t WHERE i>?", 10);
  tx.Commit();
  EXPECT_EQ(count(pool(), "t"), 10);
  EXPECT_THAT(testing::Raised([] {
                QueryEach(
                    pool(), [](RowView) {}, "SELECT * FROM nope");
              }),
              HasSubstr("nope"));
}

TEST_F(DBTest, TransactionsCommitOrRollBack) {
  {
    Tx tx = Begin(pool());
    Exec(tx, "INSERT INTO t (k) VALUES (?)", "gone");
  }  // not committed: rolled back
  EXPECT_THROW(
      {
        Tx tx = Begin(pool());
        Exec(tx, "INSERT INTO t (k) VALUES (?)", "gone too");
        Exec(tx, "INSERT INTO t (k) VALUES (?)", "gone too");  // duplicate key
        tx.Commit();
      },
      Error);
  EXPECT_EQ(count(pool(), "t"), 0);

  Tx tx = Begin(pool());
  Exec(tx, "INSERT INTO t (k) VALUES (?)", "kept");
  // Rows hold no connection: the transaction can write while walking them.
  FetchRow(Query(tx, "SELECT k FROM t"), [&](Record& r) {
    Exec(tx, "INSERT INTO t (k) VALUES (?)", r.Str("k") + "2");
    return true;
  });
  EXPECT_EQ(count(pool(), "t"), 0);  // not visible outside before the commit
  int64_t seen = -1;
  tx.Commit([&] { seen = count(pool(), "t"); });
  EXPECT_EQ(seen, 2);  // the follow-up runs after the commit
  EXPECT_EQ(testing::Raised([&] { tx.Commit(); }),
            "sql: transaction has already been committed or rolled back");
  EXPECT_THROW(Exec(tx, "SELECT 1"), Error);
}

TEST_F(DBTest, ReplaceRows) {
  const std::vector<Record> rows = {{{"k", "a"}, {"i", "1"}}, {{"k", "b"}, {"i", std::nullopt}}};
  EXPECT_EQ(ReplaceRows(pool(), "t", rows), 2);
  EXPECT_EQ(ReplaceRows(pool(), "t", {{{"k", "a"}, {"i", "5"}}}), 2);  // replaced: 2
  auto got = FetchRows(Query(pool(), "SELECT k,i FROM t ORDER BY k"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Int("i"), 5);
  EXPECT_FALSE(got[1].at("i").has_value());

  {  // inside a caller's transaction: the caller decides
    Tx tx = Begin(pool());
    EXPECT_EQ(ReplaceRows(tx, "t", {{{"k", "c"}}}), 1);
  }
  EXPECT_EQ(count(pool(), "t"), 2);

  // On a pool a failing record undoes the records before it.
  EXPECT_THROW(ReplaceRows(pool(), "t", {{{"k", "d"}}, {{"k", "e"}, {"nope", "1"}}}), Error);
  EXPECT_EQ(count(pool(), "t"), 2);
  EXPECT_THAT(testing::Raised([] {
                ReplaceRows(pool(), "t", {{{"k`", "x"}}});
              }),
              HasSubstr("insRows: invalid name"));

  // No records: nothing touched, not even a connection (the only one is held here).
  DB one = connect({});
  one->SetLimits(limits(1));
  Tx hold = Begin(*one);
  EXPECT_EQ(ReplaceRows(*one, "t", {}), 0);
}

TEST_F(DBTest, PoolLimitsAndConcurrentUse) {
  DB p = connect({});
  p->SetLimits(limits(3, 2));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        int64_t v = 0;
        if (Scan(Query(*p, "SELECT ?*2", t * 100 + n), v) && v == (t * 100 + n) * 2) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
  EXPECT_LE(p->stats().open, 2);  // at most max_idle stay open
  EXPECT_LE(p->stats().idle, 2);

  // A caller waits for a free connection while the only one is in a transaction.
  p->SetLimits(limits(1));
  Tx tx = Begin(*p);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    Query(*p, "SELECT 1");
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  tx.Commit();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_F(DBTest, DroppedConnectionsAreReplaced) {
  DB p = connect({});
  p->SetLimits(limits(1));
  int64_t first = 0;
  Scan(Query(*p, "SELECT CONNECTION_ID()"), first);
  kill(pool(), first);  // the server drops the idle connection
  int64_t second = 0;
  ASSERT_TRUE(Scan(Query(*p, "SELECT CONNECTION_ID()"), second));
  EXPECT_NE(second, first);

  // A connection lost inside a transaction raises a bad connection and is not reused.
  Tx tx = Begin(*p);
  int64_t id = 0;
  Scan(Query(tx, "SELECT CONNECTION_ID()"), id);
  kill(pool(), id);
  ::testing::internal::CaptureStderr();
  std::exception_ptr err = caught([&] { Query(tx, "SELECT 1"); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsBadDBConnection(err)) << ErrorText(err);
  int64_t third = 0;
  { Tx gone = std::move(tx); }
  ASSERT_TRUE(Scan(Query(*p, "SELECT CONNECTION_ID()"), third));
  EXPECT_NE(third, id);
  EXPECT_EQ(p->stats().open, 1);
}

// The wait for an unreachable database (a 60 s pause between tries) ends at once when the
// loop running it stops or when its pool closes; a closed pool hands out no connection.
TEST_F(DBTest, CheckDBWakesOnStopAndClose) {
  const DSN refused = dsn("127.0.0.1", 1, "root", "", "x");
  ::testing::internal::CaptureStderr();  // "database unreachable" lines
  for (bool byClose : {false, true}) {
    DB unreachable = MustConnect(refused);
    std::atomic<bool> started{false}, reached{true};
    auto check = [&] {
      started = true;
      reached = checkDB(*unreachable);
      return std::chrono::milliseconds(0);
    };
    std::optional<Loop> loop;
    std::jthread plain;  // no loop: only Close ends the wait
    if (byClose)
      plain = std::jthread(check);
    else
      loop.emplace("check", 0ms, check);
    while (!started) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // into its pause, most likely
    const auto start = std::chrono::steady_clock::now();
    if (byClose) {
      unreachable->Close();
      plain.join();
    } else {
      loop->Stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s)
        << (byClose ? "Close" : "Stop") << " did not end the pause";
    EXPECT_FALSE(reached) << byClose;
  }
  ::testing::internal::GetCapturedStderr();

  DB closed = MustConnect(db_->dsn());
  closed->Ping();
  closed->Close();
  EXPECT_EQ(closed->stats().open, 0);
  EXPECT_EQ(ErrorText(caught([&] { closed->Ping(); })), "sql: database is closed");
}

// A server that crashes and comes back: checkDB waits it out with the pool's retry pause, and
// the pool's connections from before the crash are replaced, not handed out again.
TEST(CheckDB, WaitsOutAServerRestart) {
  orvo::testing::PrivateMariaDB server;
  DB pool = MustConnect(server.DSN());
  pool->SetRetryPause(100ms);
  Exec(*pool, "CREATE DATABASE t");
  server.Kill();

  ::testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(checkDB(*pool));
    done = true;
  });
  std::this_thread::sleep_for(300ms);  // a few tries against the dead server
  EXPECT_FALSE(done);
  server.Start();
  EXPECT_TRUE(orvo::testing::Eventually([&] { return done.load(); }, 20s,
                                        "checkDB to return once the server answers"));
  waiter.join();
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr("database unreachable (connect to 127.0.0.1:" + std::to_string(server.port()) +
                ": connection refused), next try in 100ms"));
  EXPECT_EQ(Query(*pool, "SHOW DATABASES LIKE 't'").rows.size(), 1u);
}

TEST_F(DBTest, BadConnectionsAndCheckDB) {
  DSN refused = dsn("127.0.0.1", 1, "root", "s3cret", "x");
  std::exception_ptr e1 = caught([&] { MustConnect(refused)->Ping(); });
  EXPECT_EQ(ErrorText(e1), "connect to 127.0.0.1:1: connection refused");
  EXPECT_TRUE(IsBadDBConnection(e1));
  EXPECT_THAT(dbError(e1).number(), ::testing::AnyOf(CR_CONN_HOST_ERROR, CR_CONNECTION_ERROR));
  EXPECT_EQ(dbError(e1).socket_error(), ECONNREFUSED);

  DSN denied = db_->dsn();
  denied.user = "nobody";
  denied.pass = "s3cret";
  std::exception_ptr e2 = caught([&] { Query(*MustConnect(denied), "SELECT 1"); });
  EXPECT_THAT(ErrorText(e2), HasSubstr("Access denied for user 'nobody'"));
  EXPECT_THAT(ErrorText(e2), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(IsBadDBConnection(e2));
  EXPECT_EQ(dbError(e2).number(), ER_ACCESS_DENIED_ERROR);
  EXPECT_TRUE(checkDB(*MustConnect(denied)));  // another failure: returns at once
  EXPECT_TRUE(checkDB(pool()));                // reachable: returns at once

  // A loopback host without a user connects as root.
  DSN local = db_->dsn();
  local.host = "localhost";
  local.user.clear();
  std::string user;
  ASSERT_TRUE(Scan(Query(*MustConnect(local), "SELECT CURRENT_USER()"), user));
  EXPECT_TRUE(user.starts_with("root@")) << user;
}

// The kind and the error numbers decide; the text does not.
// A database that accepts connections but never answers (hung, or a dead host behind a
// live address) fails a connect and a statement within the connection's timeouts, as a lost
// server; once it answers again the pool serves as before.
TEST_F(DBTest, HungServerFailsWithinTheTimeouts) {
  const DSN server = testing::TestDatabase::ServerDSN();
  testing::FaultProxy proxy(server.host, server.port);
  DB pool = MustConnect(db_->Through(proxy.port()));
  // Runs `f` on its own thread and gives its failure; a test failure when it has not ended
  // within a bound well above the timeouts (the proxy then lets it go).
  auto bounded = [&](const std::function<void()>& f) {
    auto done = std::async(std::launch::async, [&] { return caught(f); });
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a call to the hung server still waits after 20 s";
      proxy.Pass();
    }
    return done.get();
  };
  struct Case {
    const char* name;
    bool idle_link;  // a connection opened before the hang waits in the pool
  } cases[] = {{"connect", false}, {"statement on an open link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.idle_link) pool->Ping();
    proxy.Hang();
    std::exception_ptr err = bounded([&] { Query(*pool, "SELECT 1"); });
    EXPECT_TRUE(err);
    EXPECT_EQ(dbError(err).kind(), ErrorKind::kUnavailable) << ErrorText(err);
    proxy.Pass();
    EXPECT_FALSE(bounded([&] { Query(*pool, "SELECT 1"); })) << "serves again once answered";
  }
}

// A pool over several nodes takes the first that answers, stays there while it serves, and
// moves to the next one when its link drops or the node stops answering; each choice is logged.
TEST_F(DBTest, ClusterNodesFailOver) {
  const DSN server = testing::TestDatabase::ServerDSN();
  testing::FaultProxy a(server.host, server.port), b(server.host, server.port),
      c(server.host, server.port);
  DSN d = db_->dsn();
  d.host.clear();
  d.port = 0;
  d.hosts = {a.addr(), b.addr(), c.addr()};
  a.Refuse();
  DB p = MustConnect(d);
  ::testing::internal::CaptureStderr();
  Query(*p, "SELECT 1");
  Query(*p, "SELECT 1");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(Sprintf("uses node %s\n", b.addr())));
  EXPECT_THAT(log, Not(HasSubstr("moves"))) << "the first answer is kept";
  EXPECT_EQ(b.accepted(), 1);

  // Node b dies under an idle connection and one in a transaction: the transaction's next
  // statement fails as a lost link, and everything after goes to c (a is still down).
  Tx tx = Begin(*p);
  Query(tx, "SELECT 1");
  ::testing::internal::CaptureStderr();
  b.Refuse();
  b.Cut();
  std::exception_ptr err = caught([&] { Query(tx, "SELECT 1"); });
  { Tx gone = std::move(tx); }
  EXPECT_TRUE(IsRetryable(err)) << ErrorText(err);
  EXPECT_FALSE(caught([&] { Query(*p, "SELECT 1"); }));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(Sprintf("moves from node %s to node %s", b.addr(), c.addr())));
  EXPECT_GE(c.accepted(), 1);

  // Wrapping round: with c gone too, the pool finds a (up again) without a failed statement
  // beyond the one that met the cut.
  a.Pass();
  c.Refuse();
  c.Cut();
  ::testing::internal::CaptureStderr();
  caught([&] { Query(*p, "SELECT 1"); });
  EXPECT_FALSE(caught([&] { Query(*p, "SELECT 1"); }));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr(Sprintf("moves from node %s to node %s", c.addr(), a.addr())));

  // With every node down a statement fails as unavailable.
  a.Refuse();
  a.Cut();
  ::testing::internal::CaptureStderr();
  caught([&] { Query(*p, "SELECT 1"); });
  err = caught([&] { Query(*p, "SELECT 1"); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dbError(err).kind(), ErrorKind::kUnavailable) << ErrorText(err);
}

// Two transactions that lock the same rows in opposite order: the server refuses one with a
// deadlock. Run through InTx, the refused one is run again whole and both commit; the retry
// is logged.
TEST_F(DBTest, RefusedTransactionsRunAgainWhole) {
  DB p = connect({});
  p->SetTxRetry({.attempts = 5, .first = 20ms, .most = 200ms, .seed = 7});
  Exec(pool(), "INSERT INTO t (id,i) VALUES (1,0),(2,0)");
  std::atomic<int> runs{0};
  std::promise<void> firstLocked, secondLocked;
  std::shared_future<void> first = firstLocked.get_future().share(),
                           second = secondLocked.get_future().share();
  // Each locks its own row, waits for the other to hold its row, then asks for the other's.
  auto work = [&](int mine, int theirs, std::promise<void>& locked,
                  std::shared_future<void> other) {
    return [&, mine, theirs, other] {
      InTx(*p, Sprintf("test write %d", mine), [&](Tx& tx) {
        const int run = ++runs;
        Exec(tx, "UPDATE t SET i=i+1 WHERE id=?", mine);
        if (run <= 2) {
          locked.set_value();
          other.wait();
        }
        Exec(tx, "UPDATE t SET i=i+10 WHERE id=?", theirs);
      });
    };
  };
  ::testing::internal::CaptureStderr();
  auto one = std::async(std::launch::async, work(1, 2, firstLocked, second));
  auto two = std::async(std::launch::async, work(2, 1, secondLocked, first));
  std::exception_ptr e1 = caught([&] { one.get(); }), e2 = caught([&] { two.get(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(e1) << ErrorText(e1);
  EXPECT_FALSE(e2) << ErrorText(e2);
  EXPECT_EQ(runs, 3) << "one run refused and run again";
  EXPECT_THAT(log, HasSubstr("Deadlock found"));
  EXPECT_THAT(log, ::testing::ContainsRegex("running it again in [0-9]+ms \\(attempt 2 of 5\\)"));
  // Both increments of each row, once: the refused run left nothing behind.
  int64_t i1 = 0, i2 = 0;
  Scan(Query(pool(), "SELECT i FROM t WHERE id=1"), i1);
  Scan(Query(pool(), "SELECT i FROM t WHERE id=2"), i2);
  EXPECT_EQ(i1, 11);
  EXPECT_EQ(i2, 11);
}

// A transaction whose connection dies in the middle (its node killed) runs again whole on a
// fresh connection: what the cut run wrote is gone, the second run's rows are there once.
TEST_F(DBTest, ACutTransactionRunsAgainOnAFreshConnection) {
  DB p = connect({});
  p->SetTxRetry({.attempts = 3, .first = 10ms, .most = 10ms, .seed = 1});
  std::vector<int64_t> connections;
  ::testing::internal::CaptureStderr();
  const int64_t affected = InTx(*p, "cut work", [&](Tx& tx) {
    int64_t id = 0;
    Scan(Query(tx, "SELECT CONNECTION_ID()"), id);
    connections.push_back(id);
    int64_t n = Exec(tx, "INSERT INTO t (k) VALUES (?)", Sprintf("run %d", connections.size()))
                    .RowsAffected();
    if (connections.size() == 1) kill(pool(), id);
    return n + Exec(tx, "INSERT INTO t (k) VALUES ('second')").RowsAffected();
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(affected, 2);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_NE(connections[0], connections[1]);
  EXPECT_THAT(log, HasSubstr("cut work: "));
  EXPECT_THAT(log, HasSubstr("(attempt 2 of 3)"));
  EXPECT_EQ(count(pool(), "t WHERE k='run 1'"), 0);
  EXPECT_EQ(count(pool(), "t WHERE k IN ('run 2','second')"), 2);
}

// Which failures run the work again, how often, and the pauses between runs.
TEST_F(DBTest, RetryingBoundsAndBackOff) {
  DB p = connect({});
  p->SetTxRetry({.attempts = 4, .first = 10ms, .most = 40ms, .seed = 42});
  struct Case {
    const char* name;
    unsigned number;
    int runs;  // until it gives up
  } cases[] = {
      {"deadlock (certification conflict)", ER_LOCK_DEADLOCK, 4},
      {"node not ready", ER_UNKNOWN_COM_ERROR, 4},
      {"link lost", CR_SERVER_LOST, 4},
      {"server gone", CR_SERVER_GONE_ERROR, 4},
      {"duplicate key", ER_DUP_ENTRY, 1},
      {"access denied", ER_ACCESS_DENIED_ERROR, 1},
      {"lock wait timeout", ER_LOCK_WAIT_TIMEOUT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    ::testing::internal::CaptureStderr();
    std::exception_ptr err = caught([&] {
      Retrying(*p, "failing work", [&] {
        ++runs;
        throw DBError("refused", c.number);
      });
    });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(dbError(err).number(), c.number);
  }
  // A run that succeeds after a refusal returns normally; InTx hands back the value.
  int runs = 0;
  ::testing::internal::CaptureStderr();
  const int64_t got = InTx(*p, "flaky", [&](Tx& tx) -> int64_t {
    if (++runs == 1) throw DBError("refused", ER_LOCK_DEADLOCK);
    int64_t v = 0;
    Scan(Query(tx, "SELECT 5"), v);
    return v;
  });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(runs, 2);

  // Pauses: between half and all of first*2^(k-1), capped at most; the same seed draws the
  // same pauses.
  DB q = connect({});
  q->SetTxRetry({.attempts = 4, .first = 10ms, .most = 40ms, .seed = 42});
  p->SetTxRetry({.attempts = 4, .first = 10ms, .most = 40ms, .seed = 42});
  const int64_t caps[] = {10, 20, 40, 40, 40};
  for (int k = 1; k <= 5; ++k) {
    const auto d = p->backoff(k);
    EXPECT_EQ(d, q->backoff(k)) << k;
    EXPECT_GE(d.count(), caps[k - 1] - caps[k - 1] / 2) << k;
    EXPECT_LE(d.count(), caps[k - 1]) << k;
  }
}

TEST(IsBadDBConnection, KindAndErrorNumber) {
  struct Case {
    const char* name;
    std::exception_ptr err;
    ErrorKind kind;
    bool bad;
  };
  auto db = [](unsigned number, int socket_error = 0) {
    return std::make_exception_ptr(DBError("connection refused", number, socket_error));
  };
  using enum ErrorKind;
  const Case cases[] = {
      {"server gone away", db(CR_SERVER_GONE_ERROR), kUnavailable, true},
      {"server lost", db(CR_SERVER_LOST), kUnavailable, true},
      {"server lost, extended", db(CR_SERVER_LOST_EXTENDED), kUnavailable, true},
      {"connection killed", db(ER_CONNECTION_KILLED), kUnavailable, true},
      {"server shutdown", db(ER_SERVER_SHUTDOWN), kUnavailable, true},
      {"closed for inactivity (MySQL 8)", db(4031), kUnavailable, true},
      {"TCP connect refused", db(CR_CONN_HOST_ERROR, ECONNREFUSED), kUnavailable, true},
      {"connect refused", db(CR_CONNECTION_ERROR, ECONNREFUSED), kUnavailable, true},
      {"no route to host", db(CR_CONN_HOST_ERROR, EHOSTUNREACH), kUnavailable, false},
      {"connect failed, dial again fine", db(CR_CONN_HOST_ERROR), kUnavailable, false},
      {"too many connections", db(ER_CON_COUNT_ERROR), kUnavailable, false},
      {"cluster node not ready", db(ER_UNKNOWN_COM_ERROR), kUnavailable, false},
      {"access denied", db(ER_ACCESS_DENIED_ERROR), kInternal, false},
      {"duplicate key", db(ER_DUP_ENTRY), kInternal, false},
      {"own check", db(0), kInternal, false},
      {"text only", std::make_exception_ptr(Error("dial tcp: connection refused")), kInternal,
       false},
      {"kind only", std::make_exception_ptr(Error(kUnavailable, "connection refused")),
       kUnavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBadDBConnection(c.err), c.bad);
    try {
      std::rethrow_exception(c.err);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  EXPECT_FALSE(IsBadDBConnection(nullptr));
}

}  // namespace
}  // namespace orvo::storage
