// platform-sim -live true as a process: after the history it keeps writing heartbeats of the
// current time, and SIGTERM ends it cleanly.

#include <gtest/gtest.h>

#include "core/localtime.h"
#include "testing/db/test_database.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using namespace orvo;

// The query must have one placeholder, which takes arg.
int64_t count(storage::Pool& db, const std::string& sql, int64_t arg) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql, arg), n);
  return n;
}

TEST(PlatformSimLive, KeepsReportingUntilTerminated) {
  orvo::testing::TestDatabase db(false);
  orvo::testing::Process sim({PLATFORM_SIM_PATH, "-db", db.name(), "-host", db.dsn().host, "-port",
                              std::to_string(db.dsn().port), "-devices", "30", "-days", "1",
                              "-interval", "1", "-malformed", "false", "-live", "true"});
  // The simulator prints this line only once the history is written, so the upload baseline taken
  // below includes all of it.
  ASSERT_TRUE(sim.WaitForOutput("platform ", 120s)) << sim.Err();
  const int64_t historyWritten = NowMs();  // every heartbeat of the history is older
  storage::Pool& pool = *db.pool();
  const int64_t uploads = count(pool, "SELECT COUNT(*) FROM recvlog WHERE size>?", 0);

  int64_t fresh = 0, moreUploads = 0;
  EXPECT_TRUE(orvo::testing::Eventually(
      [&] {
        // Both counts are queried afresh on each try, and success needs both. The simulator writes
        // about every 5 s, so many cycles fit into the 90 s.
        fresh = count(pool, "SELECT COUNT(*) FROM heartbeat WHERE created>=?", historyWritten);
        moreUploads = count(pool, "SELECT COUNT(*) FROM recvlog WHERE size>?", 0) - uploads;
        return fresh > 0 && moreUploads > 0;
      },
      90s, "fresh heartbeats and uploads", 1s));
  EXPECT_GT(fresh, 0) << sim.Err();
  EXPECT_GT(moreUploads, 0);
  EXPECT_LE(count(pool, "SELECT COUNT(*) FROM heartbeat WHERE created>?", NowMs()), 0)
      << "heartbeats from the future";

  // The simulator blocks SIGTERM and its live loop takes it, so the process leaves through its
  // normal return with status 0. The message checked next is printed only after that loop ends.
  EXPECT_EQ(sim.Kill(), 0) << sim.Err();
  EXPECT_NE(sim.Out().find("live mode stopped"), std::string::npos) << sim.Out();
}

}  // namespace
