#include "testing/collector/collect.h"

#include "collection/a2_collector.h"

namespace orvo::testing {

void CollectHeartbeats(storage::Pool& pool) {
  for (int runs = 0; collection::fetchHeartbeats(pool) > 0 && ++runs < 10;) {
  }
}

void CollectNetworks(storage::Pool& pool) { collection::fetchNetworks(pool); }

void CollectFileSizes(storage::Pool& pool) { collection::calcFileSizeByType(pool); }

}  // namespace orvo::testing
