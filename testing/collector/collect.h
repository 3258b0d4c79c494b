#pragma once
// Runs the second-generation collector over platform tables that a test has filled (see
// testing/platform), so that suites of the modules above collection get their daily rows,
// networks and upload sizes the way a collecting instance makes them. Each call raises what
// the collector raises.

#include "storage/db.h"

namespace orvo::testing {

// Heartbeat runs until one writes nothing, at most ten.
void CollectHeartbeats(storage::Pool& pool);

// One network run: orvo_networks from the platform's networks.
void CollectNetworks(storage::Pool& pool);

// One file-size run: the average upload size per data type in orvo_params.
void CollectFileSizes(storage::Pool& pool);

}  // namespace orvo::testing
