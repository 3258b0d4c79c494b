#pragma once
// A simulated first-generation device platform for tests.
//
// `Platform1` invents, from a seed, the networks, stations and cameras of a first-generation
// platform and what they report over a span of days, keeps every fact in memory (so tests can
// compute what a collector must make of them) and writes them into the platform's tables:
//   auth_hierarchy       (id: network id, idx, fqdn "reserve.<n>", "location.<n>" or other)
//   reserve, location    (id, number)
//   station              (station_no, reserve_id: reserve id, or the negated location id)
//   device_heartbeat_log (gen, type: 2 station / 1 camera, create_ts seconds, log_content)
//   identification       (id: file name with extension, biotope_no, created date-time)
//
// What the data holds: networks of reserves and of a location whose id equals a reserve's id
// (so only the sign of `reserve_id` tells them apart), hierarchy rows of other kinds, a
// second-generation entry in the log; stations whose voltage follows the sun; cameras whose
// battery drains and recovers, with photo and video counters that only grow, and habitat
// codes with and without a trailing part; cameras whose habitat number no hierarchy row knows;
// log entries of stations that have no `station` row; identified files of every counted type,
// of uncounted types, and with habitat codes without a hyphen or of unknown numbers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/db.h"

namespace orvo::testing {

struct Platform1Options {
  int stationsPerNetwork = 2;
  int camerasPerStation = 3;
  int days = 2;  // span of the simulated activity, ending at `endMs`
  uint64_t seed = 1;
  int64_t endMs = 0;            // end of the activity (exclusive); 0: now
  int strayStationEntries = 5;  // entries of stations without a `station` row, earliest
  int64_t interval = 3600;      // seconds between a camera's entries; stations twice as often
};

struct Sim1Network {
  std::string name;  // "A:nnr.<id>"
  int64_t id = 0;    // auth_hierarchy id
  bool location = false;
  int64_t idx = 0;     // reserve or location id
  std::string number;  // reserve or location number
};

struct Sim1Device {
  bool camera = false;
  int64_t skavid = 0;   // station_no or DevId
  int64_t parent = 0;   // cameras: BsId
  std::string habitat;  // cameras: HabitatCode
  std::string serial;   // cameras: second part of the habitat code
  int network = -1;     // index into networks(); -1 for an unknown habitat number or station
};

struct Sim1Entry {
  size_t device = 0;  // index into devices()
  int64_t createTs = 0;
  int64_t batVoltage = 0;                             // stations, millivolts
  int64_t photoNum = 0, videoNum = 0, powerLeft = 0;  // cameras
};

struct Sim1File {
  std::string id;       // file name
  std::string biotope;  // habitat code
  int64_t created = 0;  // seconds
};

class Platform1 {
 public:
  explicit Platform1(const Platform1Options& o = {});

  // Creates the platform tables when missing.
  static void CreateTables(storage::Pool& db);
  // Creates the tables and writes every fact, of the log entries only the first `entries`.
  void Write(storage::Pool& db, size_t entries = SIZE_MAX) const;
  // Writes the log entries with index in [from, to), and no other row.
  void WriteEntries(storage::Pool& db, size_t from, size_t to) const;
  // Writes the given entries of this platform's devices, in order, and no other row.
  void WriteEntries(storage::Pool& db, const std::vector<Sim1Entry>& entries) const;

  const std::vector<Sim1Network>& networks() const { return networks_; }
  const std::vector<Sim1Device>& devices() const { return devices_; }
  // In time order; create_ts of one device type are distinct.
  const std::vector<Sim1Entry>& entries() const { return entries_; }
  const std::vector<Sim1File>& files() const { return files_; }

 private:
  std::vector<Sim1Network> networks_;
  std::vector<Sim1Device> devices_;
  std::vector<Sim1Entry> entries_;
  std::vector<Sim1File> files_;
};

}  // namespace orvo::testing
