/*
 * Runs a table of command lines through ParseFlags and compares the outcome, the error text and,
 * on success, the stored options.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace orvo::app {
namespace {

// The "extra" and "--" rows place an unknown option after the stopping point to show that it is
// never examined.
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string conf;
    bool version, wxmenu;
    std::string error;
  } cases[] = {
      {{"-conf", "a.yaml"}, ParseOutcome::kOk, "a.yaml", false, false, ""},
      {{"--conf=b.yaml", "-wxmenu"}, ParseOutcome::kOk, "b.yaml", false, true, ""},
      {{"-version=false", "-conf", "c"}, ParseOutcome::kOk, "c", false, false, ""},
      {{"-version", "extra", "-bogus"}, ParseOutcome::kOk, "", true, false, ""},
      {{"--", "-bogus"}, ParseOutcome::kOk, "", false, false, ""},
      {{"-conf"}, ParseOutcome::kError, "", false, false, "flag needs an argument: -conf"},
      {{"-x"}, ParseOutcome::kError, "", false, false, "flag provided but not defined: -x"},
      {{"-help"}, ParseOutcome::kHelp, "", false, false, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, since ParseFlags changes only the options it meets.
    Options o;
    ParseResult r = ParseFlags(c.args, o);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error);
    // Option values are compared only after a successful parse.
    if (c.outcome != ParseOutcome::kOk) continue;
    EXPECT_EQ(o.conf, c.conf);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.wxmenu, c.wxmenu);
  }
}

}  // namespace
}  // namespace orvo::app
