// platform-sim: fills a MySQL database with a simulated second-generation device platform
// (tables network, device, heartbeat, recvlog), for the demo and for trying an a2 instance.
//
//   platform-sim -db NAME [-host H] [-port P] [-user U] [-pass P]
//                [-devices N] [-days D] [-seed S] [-interval MIN] [-end MS] [-malformed B]
//                [-reset true]
//
// The database must exist. With -reset true the four platform tables are dropped first;
// otherwise they must be empty. The activity ends now unless -end says otherwise.

#include <cstdio>
#include <exception>

#include "core/failure.h"
#include "core/localtime.h"
#include "storage/db.h"
#include "testing/platform/platform.h"

namespace {

constexpr const char* kUsage =
    "usage: platform-sim -db NAME [-host H] [-port P] [-user U] [-pass P] [-devices N] "
    "[-days D] [-seed S] [-interval MIN] [-end MS] [-malformed true|false] [-reset true]\n";

int run(int argc, char** argv) {
  using namespace orvo;
  auto args = testing::ParseArgs(argc, argv);
  testing::PlatformOptions opts;
  testing::TakePlatformArgs(args, opts);
  DSN dsn;
  bool reset = false;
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
    } else {
      Raisef("unknown option -%s", name);
    }
  }
  Assert(!dsn.name.empty(), "missing -db");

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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform-sim: %s\n%s", e.what(), kUsage);
    return 2;
  }
}
