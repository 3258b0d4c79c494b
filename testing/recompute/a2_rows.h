#pragma once
// What a second-generation collector must make of a simulated platform (testing/platform),
// computed from the simulator's facts alone: every collectable heartbeat folded into its
// device's row of the local day, compared with the rows a database holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/db.h"
#include "testing/platform/platform.h"

namespace orvo::testing {

// The serial number a camera is filed under: its own, else the number of its habitat code.
std::string CameraSerial(const SimDevice& d);

// True for a heartbeat the collector folds: decodable, of a device with a serial number.
bool Collectable(const Platform& p, const SimHeartbeat& h);

struct A2Comparison {
  size_t rows = 0;        // daily rows the heartbeats imply, each compared
  size_t missing = 0;     // of them, not stored
  size_t duplicates = 0;  // rows and devices stored twice
};

// Compares orvo_heartbeats and orvo_devices of `db` with what the heartbeats `beats` (oldest
// first) of the platform's devices imply, as test expectations. The activity was written in
// phases ending at `phaseEnds` (ascending), with the collector run to completion after each;
// `uploads` is everything in recvlog.
A2Comparison ExpectA2Collected(storage::Pool& db, const Platform& p,
                               const std::vector<SimHeartbeat>& beats,
                               const std::vector<int64_t>& phaseEnds,
                               const std::vector<SimUpload>& uploads);

}  // namespace orvo::testing
