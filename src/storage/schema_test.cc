/*
 * Checks the start-up of the storage layer against test databases: which tables `initDB` creates,
 * how it upgrades older ones, what it prints and logs, and which retention tasks it begins. The
 * cases on `InitDB` pass the fixture's `loops` to `initDB` and compare table definitions taken
 * from the server, with `kTables` as the shared list of expected files in order. Standard output
 * is captured around each successful start, because the printed lines are part of what is checked
 * or would clutter the run. The upgrade cases first build an old database by editing the current
 * table texts, then start it beside an empty one that serves as the reference. The two plain tests
 * cover the walk over the table texts and the removal of rows by age.
 */
#include "storage/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/task.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/support/eventually.h"

namespace orvo::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The order matters: it is compared with the order of the walk and of the printed lines. Names
// sort by byte, so `orvo_alert_subs.sql` comes before `orvo_alerts.sql`, as '_' is lower than 's'.
// A new table file has to be added here at its sorted place.
const std::vector<std::string> kTables = {
    "orvo_alert_claims.sql", "orvo_alert_msgs.sql", "orvo_alert_seen.sql", "orvo_alert_subs.sql",
    "orvo_alerts.sql",       "orvo_audit.sql",      "orvo_bindings.sql",   "orvo_devices.sql",
    "orvo_events.sql",       "orvo_heartbeats.sql", "orvo_ignore.sql",     "orvo_net_hist.sql",
    "orvo_networks.sql",     "orvo_params.sql",     "orvo_readings.sql",   "orvo_users.sql",
    "orvo_visits.sql"};

TEST(Schema, ProcWalksTheTableTextsInNameOrder) {
  std::vector<std::string> names;
  proc("schema", [&](std::string_view path, std::string_view text) {
    // Cuts the seven characters of "schema/" off the path.
    names.emplace_back(path.substr(7));
    // The 11 is "schema/" (7) plus ".sql" (4): "schema/orvo_users.sql" has 21 characters, so 10
    // are taken from offset 7, giving `orvo_users`. Each file must therefore create the table it
    // is named after, and do so with IF NOT EXISTS, so that running it again on an existing table
    // raises no error.
    EXPECT_TRUE(text.starts_with("CREATE TABLE IF NOT EXISTS `" +
                                 std::string(path.substr(7, path.size() - 11)) + "`"))
        << path;
  });
  EXPECT_EQ(names, kTables);
  int n = 0;
  proc("sch", [&](auto, auto) { ++n; });  // a name prefix is not a folder
  EXPECT_EQ(n, 0);
}

// Googletest builds a new fixture for each case, so the task names seen in one case do not include
// those of another.
class InitDB : public ::testing::Test {
 protected:
  Background loops;  // the retention tasks the start-ups of a case begin

  // The table definitions of a database, to see that a second start changes nothing.
  static std::vector<std::string> definitions(Pool& db) {
    std::vector<std::string> out;
    for (const std::string& file : kTables) {
      // Drops the four characters of ".sql".
      const std::string table = file.substr(0, file.size() - 4);
      std::string name, create;
      // SHOW CREATE TABLE answers with one row of two columns, the table name and its statement;
      // only the statement is kept, in the order of `kTables`, so two results can be compared
      // position by position.
      Scan(Query(db, "SHOW CREATE TABLE " + table), name, create);
      out.push_back(create);
    }
    return out;
  }

  // The lines a start prints: the full table list once per database, 34 lines for two. They do not
  // name the database, so this text cannot tell which one came first.
  static std::string expectedOutput(int databases) {
    std::string out;
    for (int i = 0; i < databases; ++i)
      for (const std::string& t : kTables) out += "init table: " + t + "\n";
    return out;
  }
};

TEST_F(InitDB, CreatesTheTablesInEveryDatabaseOnce) {
  testing::TestDatabase a(false), b(false);
  const std::map<std::string, DSN> databases = {{"main", a.dsn()}, {"platform", b.dsn()}};

  ::testing::internal::CaptureStdout();
  // The map hands out its names sorted, which is why the task names below are expected as main,
  // then platform.
  Pools pools = initDB(loops, databases, "main");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectedOutput(2));
  ASSERT_NE(pools.Server(), nullptr);
  // The server pool is not a separate one: it is the same object that `Of` returns for the name
  // given as the last argument.
  EXPECT_EQ(pools.Server(), pools.Of("main"));
  ASSERT_NE(pools.Of("platform"), nullptr);
  // A name that was not configured gives null rather than an error.
  EXPECT_EQ(pools.Of("other"), nullptr);
  EXPECT_THAT(loops.Names(),
              ElementsAre("heartbeat retention main", "heartbeat retention platform"));

  // Tables added since the eight are there too, made without a line of output.
  for (const char* db : {"main", "platform"})
    for (const char* table : {"orvo_ignore_end", "orvo_net_hist_stamp"})
      EXPECT_NO_THROW(Query(*pools.Of(db), std::string("SELECT * FROM ") + table)) << db << table;

  // Taken before the row is inserted and compared below with both databases, so it also shows that
  // main and platform have identical tables.
  const auto before = definitions(*pools.Of("platform"));
  // This row is the witness that the second start neither drops nor recreates the table.
  Exec(*pools.Of("platform"), "INSERT INTO orvo_ignore (skavid,updated) VALUES (?,?)", "7", 1);
  // Ends the tasks of the first start before the second one begins tasks with the same names and
  // its result replaces `pools`.
  loops.Stop();

  ::testing::internal::CaptureStdout();
  pools = initDB(loops, databases, "main");  // the second start
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectedOutput(2));
  EXPECT_EQ(definitions(*pools.Of("platform")), before);
  EXPECT_EQ(definitions(*pools.Of("main")), before);
  std::string skavid;
  EXPECT_TRUE(Scan(Query(*pools.Of("platform"), "SELECT skavid FROM orvo_ignore"), skavid));
  EXPECT_EQ(skavid, "7");
}

// A cluster replicates rows by their primary key: every table the start creates has one, as
// the server reports it. A table without one is found.
TEST_F(InitDB, EveryTableHasAPrimaryKey) {
  testing::TestDatabase a(false);
  ::testing::internal::CaptureStdout();
  initDB(loops, {{"main", a.dsn()}}, "main");
  ::testing::internal::GetCapturedStdout();
  int64_t tables = 0;
  // In LIKE a bare underscore matches any character; the backslash, doubled for C++, makes it
  // literal, so only names that begin with "orvo_" are counted.
  Scan(Query(*a.pool(),
             "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
             "TABLE_NAME LIKE 'orvo\\_%'"),
       tables);
  // With 17 files in `kTables` this expects 19 tables. A table added outside those files needs
  // this number raised.
  EXPECT_EQ(tables, static_cast<int64_t>(kTables.size()) + 2)
      << "the eight, orvo_ignore_end and orvo_net_hist_stamp";
  EXPECT_THAT(testing::TablesWithoutPrimaryKey(*a.pool()), ::testing::IsEmpty());

  // Checks the helper itself: without a table that it reports, the empty result above could also
  // come from a query that never finds anything. A unique key on a nullable column does not count
  // as a primary key.
  Exec(*a.pool(), "CREATE TABLE orvo_keyless (a INT, b INT, UNIQUE KEY (a))");
  EXPECT_THAT(testing::TablesWithoutPrimaryKey(*a.pool()), ElementsAre("orvo_keyless"));
}

// A database made by an earlier version, whose device table lacks the index by platform
// identifier, gains it on start-up and keeps its rows; the table then matches a new one.
TEST_F(InitDB, AnEarlierDatabaseGainsTheAddedIndexes) {
  // `earlier` gets the old tables and `fresh` stays empty until the start, which then makes its
  // tables from the current texts.
  testing::TestDatabase earlier(false), fresh(false);
  // Each pair holds a table text and the exact piece to cut from it. The piece begins with the
  // comma that precedes the key, so the statement stays valid SQL once it is gone.
  for (const auto& [file, key] :
       {std::pair{"schema/orvo_devices.sql", ",\n  KEY `idx_skavid` (`skavid`)"},
        std::pair{"schema/orvo_heartbeats.sql",
                  ",\n  KEY `idx_gateway_updated` (`gateway`, `updated`),\n  KEY "
                  "`idx_device_updated` (`device_id`, `updated`)"}}) {
    std::string create;
    proc(file, [&](auto, std::string_view text) { create = text; });
    const std::string wanted = key;
    // Stops the case when the table text was reworded and the piece no longer occurs; otherwise
    // `erase` would be called with `npos` and throw.
    ASSERT_NE(create.find(wanted), std::string::npos) << file;
    create.erase(create.find(wanted), wanted.size());
    // Must run before `initDB`: the texts say IF NOT EXISTS, so the start keeps this older table
    // and has to add the keys to it.
    Exec(*earlier.pool(), create);
  }
  Exec(*earlier.pool(),
       "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,updated) "
       "VALUES ('n1','42','SN',2,'camera','camera',7,1000)");
  const auto row = FetchRows(Query(*earlier.pool(), "SELECT * FROM orvo_devices"));

  ::testing::internal::CaptureStdout();
  Pools pools = initDB(loops, {{"earlier", earlier.dsn()}, {"fresh", fresh.dsn()}}, "fresh");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectedOutput(2));
  std::vector<std::string> upgraded = definitions(*pools.Of("earlier"));
  // Once a table has handed out an id, SHOW CREATE TABLE also prints its next counter value. The
  // earlier database holds a device row and the fresh one none, so that part is removed before
  // comparing.
  for (std::string& d : upgraded) d = std::regex_replace(d, std::regex(" AUTO_INCREMENT=\\d+"), "");
  EXPECT_EQ(upgraded, definitions(*pools.Of("fresh")));
  const auto after = FetchRows(Query(*pools.Of("earlier"), "SELECT * FROM orvo_devices"));
  ASSERT_EQ(after.size(), 1u);
  // The whole row is compared, id included, so a rebuild that renumbered or altered it would fail
  // here.
  EXPECT_EQ(after[0], row[0]);
}

// A device table made before network and identifier were unique, holding rows that share them
// (two central instances took the first push of a device at once): start-up merges each such
// group into its lowest id, keeping every daily row (of a day that several hold, the newest
// write), says so in the log, and then makes the pair unique, so the insert path takes the row.
TEST_F(InitDB, AnEarlierDatabaseMergesDuplicateDevices) {
  testing::TestDatabase earlier(false), fresh(false);
  std::string create;
  proc("schema/orvo_devices.sql", [&](auto, std::string_view text) { create = text; });
  // The 20 is the length of "UNIQUE KEY `idx_dev`". The key keeps its name and columns and loses
  // only its uniqueness, which lets the duplicate rows below be inserted.
  create.replace(create.find("UNIQUE KEY `idx_dev`"), 20, "KEY `idx_dev`");
  Exec(*earlier.pool(), create);
  proc("schema/orvo_heartbeats.sql", [&](auto, std::string_view text) { create = text; });
  Exec(*earlier.pool(), create);
  // Rows 1, 2 and 3 share network n1 and identifier 42 and form the one group to merge. Rows 4 and
  // 5 each differ in one half of the pair and must come through unchanged.
  Exec(*earlier.pool(),
       "INSERT INTO orvo_devices (id,network,skavid,usersn,gen,type,category,parent,updated) "
       "VALUES (1,'n1','42','SN1',2,'camera','camera',7,1000),"
       "(2,'n1','42','',2,'camera','camera',9,3000),"  // the newest identity
       "(3,'n1','42','SN3',2,'camera','camera',8,2000),"
       "(4,'n2','42','SN1',2,'camera','camera',7,1000),"  // another network: its own device
       "(5,'n1','43','',2,'station','station',0,1000)");
  // Day 20240502 is held by devices 1, 2 and 3 with `updated` ending in 200, 250 and 150, so the
  // row of device 2 has to win. The times lie in the year 2030, which keeps the retention tasks
  // that the start begins from removing the rows as too old.
  Exec(*earlier.pool(),
       "INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) VALUES "
       "('a',1,'{\"v\":1}','20240501',1900000000100),('a',1,'{\"v\":2}','20240502',1900000000200),"
       "('b',2,'{\"v\":3}','20240502',1900000000250),('b',2,'{\"v\":4}','20240503',1900000000300),"
       "('c',3,'{\"v\":5}','20240502',1900000000150),('c',3,'{\"v\":6}','20240504',1900000000400),"
       "('a',4,'{\"v\":7}','20240501',1900000000100),('a',5,'{\"v\":8}','20240501',1900000000100)");

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Pools pools = initDB(loops, {{"earlier", earlier.dsn()}, {"fresh", fresh.dsn()}}, "fresh");
  ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("device 42 of n1: rows 2,3 merged into row 1"));
  EXPECT_THAT(log, HasSubstr("1 devices had duplicate rows"));
  Pool& db = *pools.Of("earlier");
  // Flattens a result for comparison: commas between columns, a semicolon after each row, NULL
  // spelled out.
  auto text = [&](const std::string& sql) {
    std::string out;
    for (const auto& row : Query(db, sql).rows) {
      for (size_t i = 0; i < row.size(); ++i)
        out += row[i].value_or("NULL") + (i + 1 == row.size() ? ";" : ",");
    }
    return out;
  };
  // The merged row takes parent 9 and time 3000 from row 2, the newest. The serial number of row 2
  // is empty, so SN1 of the surviving row stays, and SN3 does not replace it although row 3 is
  // newer than row 1.
  EXPECT_EQ(text("SELECT id,network,skavid,usersn,parent,updated FROM orvo_devices ORDER BY id"),
            "1,n1,42,SN1,9,3000;4,n2,42,SN1,7,1000;5,n1,43,,0,1000;");
  // Device 1 ends with four days: 0501 was its own, 0502 and 0503 come from device 2, and 0504
  // comes from device 3. Each row keeps the gateway it was written with.
  EXPECT_EQ(text("SELECT device_id,date,gateway,props,updated FROM orvo_heartbeats "
                 "ORDER BY device_id,date"),
            "1,20240501,a,{\"v\":1},1900000000100;1,20240502,b,{\"v\":3},1900000000250;"
            "1,20240503,b,{\"v\":4},1900000000300;1,20240504,c,{\"v\":6},1900000000400;"
            "4,20240501,a,{\"v\":7},1900000000100;5,20240501,a,{\"v\":8},1900000000100;");
  std::vector<std::string> upgraded = definitions(db);
  for (std::string& d : upgraded) d = std::regex_replace(d, std::regex(" AUTO_INCREMENT=\\d+"), "");
  EXPECT_EQ(upgraded, definitions(*pools.Of("fresh")));

  // The insert path now takes the existing row instead of making a second one.
  model::device d;
  d.Network = "n1";
  d.SkavID = 42;
  d.Type = "camera";
  // False means that no row was inserted, and `d.ID` then names the surviving row of the merge.
  EXPECT_FALSE(createDevice(d, db));
  EXPECT_EQ(d.ID, 1);
  // The same pair without an ON DUPLICATE KEY clause is refused, which shows that the server
  // itself enforces the uniqueness after the upgrade.
  EXPECT_THROW(Exec(db,
                    "INSERT INTO orvo_devices (network,skavid,gen,type,category,updated) "
                    "VALUES ('n1','42',2,'camera','camera',1)"),
               DBError);
}

// A failed retention pass is retried after the pass's own interval (shortened here), and the
// first pass after the database's return removes what it should.
TEST_F(InitDB, AFailedRetentionPassIsRetriedAfterItsInterval) {
  testing::TestDatabase a;
  const DSN server = testing::TestDatabase::ServerDSN();
  testing::FaultProxy proxy(server.host, server.port);
  ::testing::internal::CaptureStdout();
  // The start connects through the proxy, while `a.pool()` below goes straight to the server. The
  // case can thus cut off the retention task and still reach the tables itself. The proxy hangs
  // only after this call, so that the start can finish.
  initDB(loops, {{"main", a.Through(proxy.port())}}, "main", 300ms);
  ::testing::internal::GetCapturedStdout();
  proxy.Hang();
  // Once the first failure has dropped the open link, every pass dials anew.
  const int64_t dials = proxy.accepted();
  // Accepted connections stand in for passes: three more than at the start of the outage show that
  // the task keeps trying after a failure.
  EXPECT_TRUE(testing::Eventually([&] { return proxy.accepted() >= dials + 3; }, 30s,
                                  "three retention passes against the hung database"));
  // Written during the outage over the direct connection, so only a pass made after the proxy
  // opens again can remove it. Its `updated` of 1000 ms lies in 1970.
  Exec(*a.pool(),
       "INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) VALUES "
       "('',1,'{}','20200101',1000)");
  proxy.Pass();
  // `Scan` returns false when there is no row, so the condition holds once the table is empty.
  EXPECT_TRUE(
      testing::Eventually([&] { return !Scan(Query(*a.pool(), "SELECT 1 FROM orvo_heartbeats")); },
                          30s, "the year-old row removed once the database answers"));
}

TEST_F(InitDB, WithoutTheNamedServerDatabaseThereIsNone) {
  testing::TestDatabase a(false);
  ::testing::internal::CaptureStdout();
  // The name "central" is not among the databases. That is no error: "collector" still gets its
  // tables and its task, and only `Server()` is null.
  Pools pools = initDB(loops, {{"collector", a.dsn()}}, "central");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expectedOutput(1));
  EXPECT_EQ(pools.Server(), nullptr);
  ASSERT_NE(pools.Of("collector"), nullptr);
  EXPECT_EQ(definitions(*pools.Of("collector")).size(), kTables.size());
  EXPECT_THAT(loops.Names(), ElementsAre("heartbeat retention collector"));
}

TEST_F(InitDB, AnUnreachableDatabaseStopsStartUp) {
  DSN remote;
  // Nothing is expected to listen on port 1, so the connection is refused at once. The host is
  // left at its default, which the message below shows as 127.0.0.1.
  remote.port = 1;
  remote.user = "orvo";
  remote.pass = "s3cret";
  // Stays empty if nothing is thrown, so the comparison below also fails when the start succeeds.
  std::string err;
  try {
    initDB(loops, {{"remote", remote}}, "remote");
  } catch (const Error& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "database \"remote\": connect to 127.0.0.1:1: connection refused");
  EXPECT_THAT(err, Not(HasSubstr("s3cret")));
  // The failure comes before any retention task is begun, so none is left running for a start that
  // did not happen.
  EXPECT_TRUE(loops.Names().empty());
}

TEST(Retention, RemovesRowsOlderThanAYear) {
  testing::TestDatabase db;
  using namespace std::chrono;
  const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t day = 86400000;
  // 366 and 364 days put the rows one day on either side of a 365-day limit, so the time that
  // passes between reading the clock and the removal cannot change the result. The `date` values
  // are no dates at all: age is judged by `updated`.
  ReplaceRows(
      *db.pool(), "orvo_heartbeats",
      {{{"device_id", "1"}, {"date", "old"}, {"updated", std::to_string(now - 366 * day)}},
       {{"device_id", "1"}, {"date", "new"}, {"updated", std::to_string(now - 364 * day)}}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(removeObsoleteHeartbeats(*db.pool()), 1);
  // The second pass finds nothing to remove, returns 0 and still writes its log line.
  EXPECT_EQ(removeObsoleteHeartbeats(*db.pool()), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("removed 1 obsoleted heartbeats"));
  EXPECT_THAT(log, HasSubstr("removed 0 obsoleted heartbeats"));
  std::string left;
  EXPECT_TRUE(Scan(Query(*db.pool(), "SELECT date FROM orvo_heartbeats"), left));
  EXPECT_EQ(left, "new");

  // The same pair of rows for the readings, which have a removal function of their own.
  ReplaceRows(
      *db.pool(), "orvo_readings",
      {{{"device_id", "1"}, {"date", "old"}, {"updated", std::to_string(now - 366 * day)}},
       {{"device_id", "1"}, {"date", "new"}, {"updated", std::to_string(now - 364 * day)}}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(removeObsoleteReadings(*db.pool()), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("removed 1 obsoleted readings"));
  EXPECT_TRUE(Scan(Query(*db.pool(), "SELECT date FROM orvo_readings"), left));
  EXPECT_EQ(left, "new");
}

}  // namespace
}  // namespace orvo::storage
