// hub-demo: a stand-in device-management hub with one base-station scheduler, for the demo and
// for trying the device page's remote commands. Both serve on 127.0.0.1 at free ports; every
// network given is served by the scheduler, which answers with sample firmware versions,
// applications and files.
//
//   hub-demo -user U -pass P -networks NAME[,NAME...]
//
// It prints the hub's address (orvo's `zamp.addr`) and serves until it is killed.

#include <cstdio>
#include <sstream>
#include <string>

#include "core/failure.h"
#include "testing/hubfake/hub_fake.h"
#include "tools/common/tool.h"

namespace {

constexpr const char* kUsage = "usage: hub-demo -user U -pass P -networks NAME[,NAME...]\n";

int run(int argc, char** argv) {
  using namespace orvo;
  std::string user, pass, networks;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    Assert(i + 1 < argc, "option %s needs a value", name);
    if (name == "-user") {
      user = argv[i + 1];
    } else if (name == "-pass") {
      pass = argv[i + 1];
    } else if (name == "-networks") {
      networks = argv[i + 1];
    } else {
      Raisef("unknown option %s", name);
    }
  }
  Assert(!user.empty() && !pass.empty(), "missing -user or -pass");

  const sigset_t stop = tools::BlockStopSignals();  // before any service thread starts

  testing::FakeHub hub(user, pass);
  testing::FakeScheduler scheduler(hub);
  scheduler.SetProps(
      {{"rom ver", "3.2.1.208"}, {"RDT ver", "RDT-2.4.7"}, {"PTT ver", "PTT-1.9.3"}});
  scheduler.SetApps({{"camera-relay", "2.8.1", "3.2.1"}, {"upload-queue", "1.6.0", "3.2.1"}});
  scheduler.SetFiles({"/data/log/system.log", "/data/config/station.yaml"});
  int count = 0;
  std::stringstream list(networks);
  for (std::string net; std::getline(list, net, ',');) {
    if (net.empty()) continue;
    hub.AddNetwork(net, scheduler.port(), "demo-scheduler");
    ++count;
  }
  std::printf("hub-demo: %d networks, serving on %s\n", count, hub.addr().c_str());
  std::fflush(stdout);
  tools::WaitForStop(stop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return orvo::tools::Main("hub-demo", kUsage, run, argc, argv); }
