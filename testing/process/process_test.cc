// The child's output is read while the test looks elsewhere: a child that writes more than a
// pipe holds goes on with its work without the test reading anything.

#include "testing/process/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/support/eventually.h"

namespace orvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(Process, ChildThatWritesMuchIsNotHeldUp) {
  TempDir dir;
  const std::string marker = dir.path() + "/written";
  // A megabyte to standard error and 100 KB to standard output, far more than a pipe holds,
  // then a file that says the writes returned.
  Process p({"/bin/sh", "-c",
             "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 100000 /dev/zero | tr '\\0' o; "
             "touch " +
                 marker + "; echo done"});
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }, 20s,
                         "the child past its writes"));
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(p.Err(), std::string(1000000, 'e'));
  EXPECT_EQ(p.Out(), std::string(100000, 'o') + "done\n");
  EXPECT_FALSE(p.Running());
}

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"echo ready; exec sleep 60", 128 + 15}};
  for (const Case& c : cases) {
    Process p({"/bin/sh", "-c", c.script});
    if (c.status == 128 + 15) {
      ASSERT_TRUE(p.WaitForOutput("ready", 20s)) << c.script;
      EXPECT_TRUE(p.Running()) << c.script;
      EXPECT_EQ(p.Kill(), c.status) << c.script;  // SIGTERM
    } else {
      EXPECT_EQ(p.Wait(20s), c.status) << c.script;
    }
  }
}

// A port handed out is never one the kernel may give an outgoing connection before the
// program under test binds it.
TEST(FreePort, LiesBelowTheEphemeralPorts) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(low, 0);
  for (int i = 0; i < 100; ++i) EXPECT_LT(FreePort(), low);
}

}  // namespace
}  // namespace orvo::testing
