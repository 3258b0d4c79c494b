#pragma once
// What a first-generation collector must make of a simulated platform (testing/platform1),
// computed from the simulator's facts alone, and the rows a database holds in the same form,
// for tests to compare.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "storage/db.h"
#include "testing/platform1/platform1.h"

namespace orvo::testing {

// What one orvo_heartbeats row holds, with the identity of its device.
struct A1Row {
  std::string network, usersn;
  int64_t parent = 0, updated = 0;
  int gen = 0;
  int64_t video_num = 0, photo_num = 0, up24_photo = 0, up24_video = 0;
  std::string power, voltage;  // base64 of the aggregates
  bool operator==(const A1Row&) const = default;
};
using A1Key = std::tuple<std::string, int64_t, std::string>;  // type, skavid, date

std::ostream& operator<<(std::ostream& os, const A1Row& r);

// The rows of orvo_heartbeats with their devices; two rows of one device and day (a device
// stored twice) fail the test.
std::map<A1Key, A1Row> StoredA1Rows(storage::Pool& db);

// The rows that the platform's log entries `entries` (in time order) imply for the devices
// whose habitat numbers are in `known`: stations with a `station` row; cameras of a known
// habitat number, with the files identified under their network, serial number and day.
std::map<A1Key, A1Row> ExpectedA1Rows(const Platform1& p, const std::set<std::string>& known,
                                      const std::vector<Sim1Entry>& entries);

// Compares stored rows with the wanted ones, naming the first few that differ.
void ExpectA1Rows(const std::map<A1Key, A1Row>& got, const std::map<A1Key, A1Row>& want);

}  // namespace orvo::testing
