#include "testing/mariadb/private_mariadb.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/support/eventually.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;

int64_t count(storage::Pool& pool) {
  int64_t n = -1;
  storage::Scan(storage::Query(pool, "SELECT COUNT(*) FROM t.rows"), n);
  return n;
}

// The server dates times in the zone of the test process, as the shared private server does.
TEST(PrivateMariaDBTest, RunsInTheProcessZone) {
  PrivateMariaDB db;
  std::string day;
  storage::Scan(storage::Query(*storage::MustConnect(db.DSN()),
                               "SELECT DATE_FORMAT(FROM_UNIXTIME(57600),'%Y%m%d %H')"),
                day);
  char local[16];
  const time_t t = 57600;  // 16:00 UTC: another day east of UTC+8
  std::strftime(local, sizeof local, "%Y%m%d %H", std::localtime(&t));
  EXPECT_EQ(day, local);
}

// A committed row survives a SIGKILL of the server, and a pool opened before the kill works
// again once the server is back on the same port.
TEST(PrivateMariaDBTest, CommittedRowsSurviveAKillAndPoolsReconnect) {
  PrivateMariaDB db;
  storage::DB pool = storage::MustConnect(db.DSN());
  storage::Exec(*pool, "CREATE DATABASE t");
  storage::Exec(*pool, "CREATE TABLE t.rows (id INT PRIMARY KEY) ENGINE=InnoDB");
  storage::Exec(*pool, "INSERT INTO t.rows VALUES (1),(2),(3)");

  db.Kill();
  EXPECT_FALSE(db.Running());
  EXPECT_EQ(db.kills(), 1);
  try {
    pool->Ping();
    ADD_FAILURE() << "a killed server answered";
  } catch (...) {
    EXPECT_TRUE(storage::IsBadDBConnection(std::current_exception()));
  }

  db.Start();
  EXPECT_EQ(count(*pool), 3);
}

// The schedule kills and restarts the server the asked number of times, and the server answers
// when it is done.
TEST(PrivateMariaDBTest, RandomRestartsRunTheirCount) {
  PrivateMariaDB db;
  {
    RandomRestarts chaos(db, {.seed = 7, .count = 3, .min_gap = 100ms, .max_gap = 400ms});
    ASSERT_TRUE(Eventually([&] { return chaos.Done() || !chaos.failure().empty(); }, 60s,
                           "three restarts"));
    EXPECT_EQ(chaos.failure(), "");
  }
  EXPECT_EQ(db.kills(), 3);
  EXPECT_TRUE(db.Running());
  storage::MustConnect(db.DSN())->Ping();
}

// Leaving the scope ends the server and removes its folder, even when nothing stopped it.
TEST(PrivateMariaDBTest, TheDestructorEndsTheServer) {
  storage::DSN dsn;
  {
    PrivateMariaDB db;
    dsn = db.DSN();
  }
  EXPECT_THROW(storage::MustConnect(dsn)->Ping(), storage::DBError);
}

}  // namespace
}  // namespace orvo::testing
