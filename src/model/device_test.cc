#include "model/device.h"

#include <gtest/gtest.h>

namespace orvo::model {
namespace {

TEST(Device, StationTypes) {
  struct Case {
    const char* type;
    bool station;
  } cases[] = {
      {"station", true},  {"pistation", true}, {"camera", false},
      {"gateway", false}, {"Station", false},  {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStation(c.type), c.station) << c.type;
    EXPECT_EQ(categoryOf(c.type), c.station ? "station" : "camera") << c.type;
  }
}

}  // namespace
}  // namespace orvo::model
