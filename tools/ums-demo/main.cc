// ums-demo: a stand-in user-management service for the demo and for trying the log-in page.
// It serves the requests orvo sends to its `ums.addr` on 127.0.0.1, with the accounts of a
// YAML file, and prints each SMS code it "sends" on standard output instead of sending it.
//
//   ums-demo -accounts FILE [-port P]      (port 3250 unless given; 0 picks a free one)
//
//   accounts:
//     - {id: 1, login: ranger, name: 护林员, password: change-me, mobile: "13800000001"}
//
// It serves until it is killed.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/failure.h"
#include "testing/ums/fake_ums.h"
#include "tools/common/tool.h"

namespace {

constexpr const char* kUsage = "usage: ums-demo -accounts FILE [-port P]\n";

int run(int argc, char** argv) {
  using namespace orvo;
  std::string path;
  int port = 3250;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    Assert(i + 1 < argc, "option %s needs a value", name);
    if (name == "-accounts") {
      path = argv[i + 1];
    } else if (name == "-port") {
      port = std::stoi(argv[i + 1]);
      Assert(port >= 0 && port <= 65535, "invalid port %d", port);
    } else {
      Raisef("unknown option %s", name);
    }
  }
  Assert(!path.empty(), "missing -accounts");
  std::ifstream in(path);
  Assert(in.good(), "cannot read %s", path);
  std::stringstream text;
  text << in.rdbuf();
  auto accounts = testing::ParseUmsAccounts(text.str());

  const sigset_t stop = tools::BlockStopSignals();  // before any service thread starts

  testing::FakeUms ums(static_cast<uint16_t>(port));
  for (auto& a : accounts) ums.AddAccount(std::move(a));
  ums.OnOtp([](const std::string& mobile, const std::string& code) {
    std::printf("SMS to %s: %s\n", mobile.c_str(), code.c_str());
    std::fflush(stdout);
  });
  std::printf("ums-demo: %zu accounts, serving on %s\n", accounts.size(), ums.addr().c_str());
  std::fflush(stdout);
  tools::WaitForStop(stop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return orvo::tools::Main("ums-demo", kUsage, run, argc, argv); }
