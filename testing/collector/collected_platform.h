#pragma once
// A test suite over a simulated platform collected into daily rows once for the whole suite.

#include "testing/collector/collect.h"
#include "testing/db/test_database.h"
#include "testing/platform/platform.h"

namespace orvo::testing {

// A suite's database holding a simulated platform (`platform_`) whose heartbeats and networks
// the collector has taken in. The suite's SetUpTestSuite calls SetUpPlatform with its options.
class CollectedPlatformTest : public DatabaseTest {
 protected:
  static void SetUpPlatform(const PlatformOptions& options) {
    DatabaseTest::SetUpTestSuite();
    platform_ = new Platform(options);
    platform_->Write(pool());
    CollectHeartbeats(pool());
    CollectNetworks(pool());
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
    DatabaseTest::TearDownTestSuite();
  }

  static inline Platform* platform_ = nullptr;
};

}  // namespace orvo::testing
