// platform-sim: fills a MySQL database with a simulated second-generation device platform
// (tables network, device, heartbeat, recvlog), for the demo and for trying an a2 instance.
//
//   platform-sim -db NAME [-host H] [-port P] [-user U] [-pass P]
//                [-devices N] [-days D] [-seed S] [-interval MIN] [-end MS] [-block N]
//                [-malformed B] [-faults B] [-reset true] [-live true]
//
// The database must exist. With -reset true the four platform tables are dropped first;
// otherwise they must be empty. The activity ends now unless -end says otherwise.
//
// With -live true the devices then go on reporting at the current time: every few seconds the
// heartbeats and uploads of the seconds just passed are written, with one progress line a
// minute, until SIGINT or SIGTERM ends the program (status 0). A cycle that cannot write keeps
// its rows for the next one.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>

#include "core/failure.h"
#include "core/localtime.h"
#include "storage/db.h"
#include "testing/platform/platform.h"
#include "tools/common/tool.h"

namespace {

constexpr const char* kUsage =
    "usage: platform-sim -db NAME [-host H] [-port P] [-user U] [-pass P] [-devices N] "
    "[-days D] [-seed S] [-interval MIN] [-end MS] [-block N] [-malformed true|false] "
    "[-faults true|false] [-reset true] [-live true]\n";

constexpr int kCycleSeconds = 5;

// Writes what the devices report from now on, until SIGINT or SIGTERM (blocked by the caller,
// taken here, so the pause between cycles ends at once).
void live(orvo::testing::Platform& platform, orvo::storage::Pool& db, const sigset_t& stop) {
  using namespace orvo;
  testing::SimActivity pending;  // reported, not yet written
  size_t beats = 0, uploads = 0;
  int64_t minute = NowMs();
  const timespec pause{kCycleSeconds, 0};
  while (sigtimedwait(&stop, nullptr, &pause) < 0) {
    testing::SimActivity fresh = platform.Advance(NowMs());
    std::move(fresh.heartbeats.begin(), fresh.heartbeats.end(),
              std::back_inserter(pending.heartbeats));
    std::move(fresh.uploads.begin(), fresh.uploads.end(), std::back_inserter(pending.uploads));
    try {
      platform.WriteActivity(db, pending);
      beats += pending.heartbeats.size();
      uploads += pending.uploads.size();
      pending = {};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "platform-sim: %s (the rows are written with the next cycle)\n",
                   e.what());
    }
    if (NowMs() - minute >= 60000) {
      std::printf("live %s: %zu heartbeats, %zu uploads written in the last minute\n",
                  LocalDateTime(NowMs()).c_str(), beats, uploads);
      std::fflush(stdout);
      beats = uploads = 0;
      minute = NowMs();
    }
  }
  std::printf("live mode stopped\n");
}

int run(int argc, char** argv) {
  using namespace orvo;
  auto args = testing::ParseArgs(argc, argv);
  testing::PlatformOptions opts;
  testing::TakePlatformArgs(args, opts);
  storage::DSN dsn;
  bool reset = false, liveMode = false;
  for (auto& [name, value] : args) {
    if (name == "db") {
      dsn.name = value;
    } else if (name == "host") {
      dsn.host = value;
    } else if (name == "port") {
      dsn.port = std::stoi(value);
    } else if (name == "user") {
      dsn.user = value;
    } else if (name == "pass") {
      dsn.pass = value;
    } else if (name == "reset") {
      reset = value == "true";
    } else if (name == "live") {
      Assert(value == "true" || value == "false", "-live must be true or false");
      liveMode = value == "true";
    } else {
      Raisef("unknown option -%s", name);
    }
  }
  Assert(!dsn.name.empty(), "missing -db");

  // In live mode Ctrl-C and SIGTERM are blocked here, before any thread starts, and taken by
  // the live loop.
  sigset_t stop{};
  if (liveMode) stop = tools::BlockStopSignals();

  testing::Platform platform(opts);
  storage::DB db = storage::MustConnect(dsn);
  if (reset) {
    for (const char* t : {"heartbeat", "device", "network", "recvlog"}) {
      storage::Exec(*db, std::string("DROP TABLE IF EXISTS ") + t);
    }
  }
  platform.Write(*db);
  std::printf("platform %s: %zu networks, %zu devices, %zu heartbeats, %zu uploads, %s to %s\n",
              dsn.name.c_str(), platform.networks().size(), platform.devices().size(),
              platform.heartbeats().size(), platform.uploads().size(),
              DayText(platform.startMs()).c_str(), DayText(platform.endMs() - 1).c_str());
  std::fflush(stdout);
  if (liveMode) live(platform, *db, stop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return orvo::tools::Main("platform-sim", kUsage, run, argc, argv);
}
