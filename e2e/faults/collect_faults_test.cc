// Collecting instances (a2 and a1) whose database is killed (SIGKILL) and restarted at
// seeded-random moments while the platform keeps reporting: once they have caught up, every
// daily row equals the recomputation from the platform's facts, none is missing or doubled,
// and the orvo process never exited. A SIGTERM in the middle of collection is survived the
// same way.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "core/format.h"
#include "core/localtime.h"
#include "testing/mariadb/private_mariadb.h"
#include "testing/platform/platform.h"
#include "testing/platform1/platform1.h"
#include "testing/process/process.h"
#include "testing/recompute/a1_rows.h"
#include "testing/recompute/a2_rows.h"
#include "testing/support/eventually.h"
#include "testing/ums/fake_ums.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kHourMs = 3600 * 1000;

// Runs `write` until it has happened once: a failure because the database is down is waited
// out and the write tried again, unless `done` says that the failed try had committed.
void writeThrough(PrivateMariaDB& server, const std::function<bool()>& done,
                  const std::function<void()>& write) {
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100) << "a platform write kept failing";
    try {
      if (!done()) write();
      return;
    } catch (const std::exception&) {
      ASSERT_TRUE(Eventually([&] { return server.Running(); }, 120s, "the database back"));
    }
  }
}

// The value of a one-number query; -1 while the database does not answer.
int64_t number(storage::Pool& db, const char* sql) {
  try {
    int64_t n = -1;
    storage::Scan(storage::Query(db, sql), n);
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

// The configuration of a collecting instance of `type` over database `orvo` of `server`, with
// short loops.
std::string collectorConf(const TempDir& dir, const PrivateMariaDB& server, const char* type,
                          const FakeUms& ums) {
  return dir.Write("orvo.yaml",
                   Sprintf("ums: {addr: '%s'}\ndatabase:\n  p: %s\n"
                           "handlers: [{type: %s, db: p}]\n"
                           "loops: {busy: 50ms, idle: 200ms, dbwait: 200ms, networks: 1h, "
                           "params: 1h}\n",
                           ums.addr(), server.Yaml("orvo"), type));
}

// Stops `p` with SIGTERM and expects a clean stop.
void terminate(Process& p) {
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(60s), 0) << p.Err();
  EXPECT_NE(p.Err().find("received SIGTERM, stopping"), std::string::npos) << p.Err();
}

// A clean stop and a start again, with the database kept up until the new process has set up
// its tables (a start without its database ends the process, as it should).
void restart(std::unique_ptr<Process>& orvo, RandomRestarts& chaos, const std::string& conf) {
  const auto up = chaos.Hold();
  terminate(*orvo);
  orvo = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});
  ASSERT_TRUE(
      Eventually([&] { return orvo->Err().find("obsoleted heartbeats") != std::string::npos; },
                 120s, "orvo started again"))
      << "orvo " << (orvo->Running() ? "running" : "ended") << "\n"
      << orvo->Err();
}

TEST(CollectorFaults, A2SurvivesDatabaseRestarts) {
  PlatformOptions o;
  o.devices = 300;
  o.days = 5;
  o.intervalMinutes = 10;
  o.seed = 20261214;
  o.malformed = false;
  o.endMs = LocalMidnight(NowMs() / 1000) * 1000 - 19 * kHourMs;
  Platform platform(o);
  ASSERT_GE(platform.heartbeats().size(), 200000u);

  PrivateMariaDB server;
  storage::DB db = storage::MustConnect(server.DSN("orvo"));
  storage::Exec(*storage::MustConnect(server.DSN()), "CREATE DATABASE orvo");
  Platform::CreateTables(*db);
  platform.WriteDevices(*db);

  FakeUms ums;
  TempDir dir;
  const std::string conf = collectorConf(dir, server, "a2", ums);
  auto orvo = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});

  // The uploads are all there from the start, so every run counts the same ones; the heartbeats
  // come in phases of eight hours, each collected before the next comes, while the database is
  // killed ten times at random moments.
  SimActivity uploads;
  uploads.uploads = platform.uploads();
  platform.WriteActivity(*db, uploads);
  std::vector<int64_t> phaseEnds;
  for (int64_t t = platform.startMs() + 8 * kHourMs; t < platform.endMs(); t += 8 * kHourMs)
    phaseEnds.push_back(t);
  phaseEnds.push_back(platform.endMs());
  RandomRestarts chaos(server, {.seed = 19, .count = 10, .min_gap = 1s, .max_gap = 4s});
  int64_t from = platform.startMs();
  bool stopped = false;
  for (int64_t to : phaseEnds) {
    SCOPED_TRACE(Sprintf("phase ending at %d", to));
    SimActivity beats;
    int64_t last = 0;  // the phase's last collectable heartbeat
    for (const SimHeartbeat& h : platform.heartbeats()) {
      if (h.created < from || h.created >= to) continue;
      beats.heartbeats.push_back(h);
      if (Collectable(platform, h)) last = h.created;
    }
    writeThrough(
        server,
        [&] {
          return number(*db, Sprintf("SELECT COUNT(*) FROM heartbeat WHERE created>=%d AND "
                                     "created<%d",
                                     from, to)
                                 .c_str()) > 0;
        },
        [&] { platform.WriteActivity(*db, beats); });
    // Once, halfway: a clean stop in the middle of collecting, and a start again.
    if (!stopped && to >= phaseEnds[phaseEnds.size() / 2]) {
      stopped = true;
      ASSERT_NO_FATAL_FAILURE(restart(orvo, chaos, conf));
    }
    ASSERT_TRUE(
        Eventually([&] { return number(*db, "SELECT MAX(updated) FROM orvo_heartbeats") >= last; },
                   120s, "the phase collected"))
        << "orvo " << (orvo->Running() ? "running" : "ended") << "\n"
        << orvo->Err() << chaos.failure();
    from = to;
  }
  ASSERT_TRUE(Eventually([&] { return chaos.Done() || !chaos.failure().empty(); }, 120s,
                         "ten restarts of the database"));
  ASSERT_EQ(chaos.failure(), "");

  // Caught up after the last restart, and still running.
  ASSERT_TRUE(Eventually(
      [&] {
        return number(*db, "SELECT MAX(updated) FROM orvo_heartbeats") >=
               number(*db, "SELECT MAX(created) FROM heartbeat");
      },
      120s, "the collector caught up"));
  const A2Comparison c = ExpectA2Collected(*db, platform, platform.heartbeats(), {platform.endMs()},
                                           platform.uploads());
  EXPECT_EQ(c.missing, 0u);
  EXPECT_EQ(c.duplicates, 0u);
  EXPECT_TRUE(orvo->Running()) << orvo->Err();
  std::printf(
      "a2: %zu heartbeats, %d database kills, one SIGTERM; %zu daily rows compared, "
      "%zu missing, %zu doubled\n",
      platform.heartbeats().size(), server.kills(), c.rows, c.missing, c.duplicates);
}

TEST(CollectorFaults, A1SurvivesDatabaseRestarts) {
  Platform1Options o;
  o.stationsPerNetwork = 3;
  o.camerasPerStation = 4;
  o.days = 4;
  o.interval = 240;
  o.seed = 20261215;
  o.endMs = LocalMidnight(NowMs() / 1000) * 1000 - 19 * kHourMs;
  Platform1 platform(o);
  const std::vector<Sim1Entry>& entries = platform.entries();
  const std::set<std::string> known = {"61", "62", "3307"};  // the hierarchy's numbers

  PrivateMariaDB server;
  storage::DB db = storage::MustConnect(server.DSN("orvo"));
  storage::Exec(*storage::MustConnect(server.DSN()), "CREATE DATABASE orvo");
  platform.Write(*db, 0);  // everything but the log

  FakeUms ums;
  TempDir dir;
  const std::string conf = collectorConf(dir, server, "a1", ums);
  auto orvo = std::make_unique<Process>(std::vector<std::string>{OrvoBinary(), "-conf", conf});
  // The network-number lookup is loaded once an hour: it must have been loaded before the
  // first kill.
  ASSERT_TRUE(Eventually([&] { return number(*db, "SELECT COUNT(*) FROM orvo_networks") > 0; }, 60s,
                         "the first-generation networks stored"))
      << orvo->Err();

  // The log grows in phases of eight hours; each is collected before the next comes, while
  // the database is killed five times at random moments.
  RandomRestarts chaos(server, {.seed = 23, .count = 5, .min_gap = 1s, .max_gap = 4s});
  std::map<A1Key, A1Row> want;
  size_t from = 0;
  bool stopped = false;
  for (int64_t end = entries.front().createTs + 8 * 3600; from < entries.size(); end += 8 * 3600) {
    size_t to = from;
    while (to < entries.size() && entries[to].createTs < end) ++to;
    if (to == from) continue;
    SCOPED_TRACE(Sprintf("entries %d to %d", from, to));
    writeThrough(
        server,
        [&] {
          return number(*db, Sprintf("SELECT COUNT(*) FROM device_heartbeat_log WHERE "
                                     "gen=1 AND create_ts>=%d",
                                     entries[from].createTs)
                                 .c_str()) > 0;
        },
        [&] { platform.WriteEntries(*db, from, to); });
    if (!stopped && to >= entries.size() / 2) {
      stopped = true;
      ASSERT_NO_FATAL_FAILURE(restart(orvo, chaos, conf));
    }
    want = ExpectedA1Rows(platform, known,
                          std::vector<Sim1Entry>(entries.begin(), entries.begin() + to));
    const bool collected = Eventually(
        [&] {
          try {
            return StoredA1Rows(*db) == want;
          } catch (const std::exception&) {
            return false;  // the database is down
          }
        },
        120s, "the rows of the phase collected");
    if (!collected) {
      ExpectA1Rows(StoredA1Rows(*db), want);
      FAIL() << orvo->Out() << orvo->Err();
    }
    from = to;
  }
  ASSERT_TRUE(Eventually([&] { return chaos.Done() || !chaos.failure().empty(); }, 120s,
                         "five restarts of the database"));
  ASSERT_EQ(chaos.failure(), "");

  const std::map<A1Key, A1Row> got = StoredA1Rows(*db);
  ExpectA1Rows(got, want);
  size_t missing = 0;
  for (const auto& [key, row] : want) missing += !got.contains(key);
  EXPECT_TRUE(orvo->Running()) << orvo->Err();
  std::printf(
      "a1: %zu log entries, %d database kills, one SIGTERM; %zu daily rows compared, "
      "%zu missing, %zu extra\n",
      entries.size(), server.kills(), want.size(), missing, got.size() + missing - want.size());
}

}  // namespace
}  // namespace orvo::testing
