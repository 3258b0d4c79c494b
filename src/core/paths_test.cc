/*
 * Pins the text results of absPath, orvoUrl and CleanPath for relative, absolute, empty and
 * already complete inputs.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvo {
namespace {

TEST(Paths, AbsPathAndOrvoUrl) {
  EXPECT_EQ(absPath("conf/orvo.yaml", "logs"), "conf/logs");
  EXPECT_EQ(absPath("orvo.yaml", "logs"), "logs");
  // The ".." cancels the configuration file's own directory, "orvo", leaving "/etc".
  EXPECT_EQ(absPath("/etc/orvo/orvo.yaml", "../log/./orvo"), "/etc/log/orvo");
  EXPECT_EQ(absPath("/etc/orvo.yaml", "/var/log"), "/var/log");
  EXPECT_EQ(absPath("/etc/orvo.yaml", ""), "");

  EXPECT_EQ(orvoUrl("192.0.2.7", 3240), "http://192.0.2.7:3240");
  EXPECT_EQ(orvoUrl("192.0.2.7:8080/", 3240), "http://192.0.2.7:8080");
  // The scheme's colon counts as a colon in the address, so no port is appended.
  EXPECT_EQ(orvoUrl("http://central.example/", 3240), "http://central.example");
  EXPECT_EQ(orvoUrl("https://x", 3240), "http://https://x");
}

TEST(Paths, CleanPath) {
  // Pairs of input and cleaned path; the input is printed when a pair fails.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", "."}, {"a/./b//c/", "a/b/c"}, {"/../x/../y", "/y"}, {"../a/../../b", "../../b"}})
    EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace orvo
