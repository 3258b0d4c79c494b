#pragma once
// A simulated second-generation device platform for tests, the demo and the benchmarks.
//
// `Platform` invents, from a seed, the networks, stations and cameras of a platform and what
// they report over a span of days, keeps every fact in memory (so tests can compute what a
// collector must make of them) and writes them into the platform's four tables:
//   network   (name, title)
//   device    (id, network, skavid, props: name, usersn, serial, freeDisk, err_sd)
//   heartbeat (id, device_id, props: the reported properties as JSON texts, created)
//   recvlog   (id, props: skavid, data_type, file, received, size)
// Times are milliseconds since the Unix epoch.
//
// What the data holds: stations (some of type "pistation") with cameras below them, a root
// station per network; battery power that drains at night and recovers in the sun (some cameras
// drain fast: half of them run empty, the others keep a few percent in a power-saving mode; the
// stations' voltage follows the same rhythm); photos, videos and their uploads of every data
// type ("photo", "thumbnail", "video", "iot", "log", and rare uploads of another type or without
// a type); devices that fall silent; damaged and full SD cards; cameras not paired with any
// station (parent 0); narrow-band cameras (some reporting the channel with blanks around it);
// cameras whose serial number comes only from a habitat code (with and without a hyphen); disk
// sizes reported in hexadecimal; values with commas and runs of blanks; short heartbeats of five
// properties; a network without devices. With `malformed`, also rows that a collector must skip:
// a camera without serial, heartbeats with only four properties and heartbeats whose properties
// cannot be decoded.
//
// After the span, `Advance` lets the devices go on reporting as they did (the live mode of the
// simulator), so a platform can keep producing heartbeats at the current time.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/db.h"

namespace orvo::testing {

struct PlatformOptions {
  int devices = 60;  // stations and cameras together
  int days = 3;      // span of the simulated activity, ending at `endMs`
  uint64_t seed = 1;
  int64_t endMs = 0;         // end of the activity (exclusive); 0: now
  int intervalMinutes = 60;  // mean time between a camera's heartbeats; stations report twice as
                             // often
  bool malformed = true;     // plant rows a collector must skip
  int block = 8;             // devices per station block: a station and the devices below it
  int firstNetwork = 0;      // networks are numbered from this on, and the devices' SkavIDs and
                         // camera serial numbers follow, so that platforms hold distinct devices
  bool faults = false;  // plant the faults the forecasts and anomaly rules find (SimDevice::fault)
};

enum class HeartbeatKind {
  kFull,         // every property of the device's kind
  kMinimal,      // five properties: type, serial, online, parent and the battery reading
  kSparse,       // four properties only
  kUndecodable,  // properties that are no object of texts with valid keys
};

struct SimNetwork {
  std::string name, title;
  int devices = 0;  // one network has none
};

struct SimDevice {
  int64_t id = 0;  // row id in `device`
  std::string network;
  int64_t skavid = 0;
  std::string type;       // "station", "pistation" or "camera"
  int64_t parent = 0;     // parent station's skavid; 0 for a root station
  std::string name;       // device property `name`
  std::string usersn;     // cameras: device property `usersn`, may be empty
  std::string serial;     // device property `serial`; empty for the camera without serial
  std::string habitat;    // cameras: reported habitat code
  int64_t freeDisk = 0;   // stations: device property `freeDisk`, MB
  bool errSd = false;     // cameras: device property `err_sd` is 1
  bool fullCard = false;  // cameras: the SD card fills up
  bool narrowBand = false;
  bool silent = false;  // stops reporting well before the end
  // With `faults`, on seven of the first cameras: "drain" (no sun, loses exactly 2 % a
  // day and reads 40 % at the end), "swap" (the same from 60 %, and a new battery reading 98 %
  // three days before the end), "silent_sensor" (reports, but takes no photo or video in the
  // last 8 days), "storm" (300 shots per heartbeat on the last local day), "moved" (about
  // 1.1 km north on the last local day), "clock" (its clock runs ahead, 20 minutes by the
  // end) or "reinstalled" (reports `install_tx`, and a new installation time two days before
  // the end); on the third station "reboot" (a reboot per heartbeat on the last
  // local day); empty otherwise.
  std::string fault;
};

// One heartbeat. The readings are those the properties carry (zero where the heartbeat
// reports nothing); `props` is the text written to `heartbeat.props`.
struct SimHeartbeat {
  size_t device = 0;  // index into devices()
  int64_t created = 0;
  HeartbeatKind kind = HeartbeatKind::kFull;
  int64_t power = 0, voltage = 0;
  int64_t photoNum = 0, videoNum = 0, diskCap = 0, diskUsed = 0;
  int64_t queueLen = 0, nbNoise = 0, nbRssi = 0, nbSnr = 0, wbNoise = 0;
  std::string uploadChannel;  // the channel as reported, blanks trimmed
  std::string props;
};

struct SimUpload {
  int64_t skavid = 0;
  std::string dataType;  // empty when the row has no data type
  int64_t received = 0;
  int64_t size = 0;  // bytes
};

// Heartbeats and uploads of a stretch of time, each list oldest first.
struct SimActivity {
  std::vector<SimHeartbeat> heartbeats;
  std::vector<SimUpload> uploads;
};

class Platform {
 public:
  explicit Platform(const PlatformOptions& opts);

  // Creates the four platform tables when missing.
  static void CreateTables(storage::Operator& db);

  // Writes the networks and devices.
  void WriteDevices(storage::Pool& db) const;
  // Writes the heartbeats and uploads of from <= time < to, oldest first, in one transaction.
  void WriteActivity(storage::Pool& db, int64_t fromMs, int64_t toMs) const;
  // Writes the given heartbeats and uploads in one transaction.
  void WriteActivity(storage::Pool& db, const SimActivity& activity) const;
  // Creates the tables and writes everything.
  void Write(storage::Pool& db) const;
  // The same a day at a time, one transaction each, telling `progress` how many heartbeats of
  // the total are written after each day: for fills that take minutes.
  using Progress = std::function<void(size_t written, size_t total)>;
  void Write(storage::Pool& db, const Progress& progress) const;
  // A progress that prints "filling: N of M heartbeats (S s)" lines on standard output.
  static Progress PrintedProgress();

  // Lets every device go on reporting as it did, up to `toMs` (exclusive), and returns what it
  // reported since the end of the span or the previous call (nothing for an earlier `toMs`). Silent
  // devices stay silent, draining batteries keep draining, damaged and full cards stay so. The
  // result is not kept in heartbeats() and uploads(), so a platform can run for weeks. No
  // undecodable heartbeat is planted here: a collector could never pass it.
  SimActivity Advance(int64_t toMs);

  int64_t startMs() const { return start_; }
  int64_t endMs() const { return end_; }
  const std::vector<SimNetwork>& networks() const { return networks_; }
  const std::vector<SimDevice>& devices() const { return devices_; }
  const std::vector<SimHeartbeat>& heartbeats() const { return heartbeats_; }  // oldest first
  const std::vector<SimUpload>& uploads() const { return uploads_; }           // oldest first

 private:
  // How one device reports: its character and where its activity stands.
  struct DeviceState {
    bool camera = false;
    int no = 0;             // position among the devices of its category
    bool draining = false;  // camera with a weak battery and no solar panel
    bool solar = true;
    bool hexCard = false;    // reports disk sizes in hexadecimal
    bool congested = false;  // station with a long upload queue
    int64_t reboots = 0;     // station: reboots so far, as reported in `rebootCount`
    int64_t rebootedAt = 0;  // station: time of the last reboot
    double battery = 0;      // percent, cameras
    double floor = 0;        // the battery never reports less (power-saving mode)
    double voltage = 0;      // millivolts, stations
    int64_t photos = 0, videos = 0, diskCap = 0, diskUsed = 0;
    int64_t interval = 0;  // mean time between heartbeats, ms
    int64_t silentFrom = std::numeric_limits<int64_t>::max();
    int64_t prev = 0;  // time of the last heartbeat (uploads come after it)
    int64_t next = 0;  // time of the next heartbeat
    int n = 0;         // heartbeats reported so far
    int64_t swapAt = std::numeric_limits<int64_t>::max();     // "swap": the new battery goes in
    int64_t quietFrom = std::numeric_limits<int64_t>::max();  // "silent_sensor": no more shots
    int64_t faultFrom = std::numeric_limits<int64_t>::max();  // "storm", "moved", "reboot",
                                                              // "reinstalled": from here on
  };

  // Appends the heartbeats (and their uploads) device `di` reports before `toMs`; `taken` keeps
  // heartbeat times distinct. `planted` allows the undecodable heartbeats of `malformed`.
  void report(size_t di, std::mt19937_64& rng, int64_t toMs, bool planted,
              std::unordered_set<int64_t>& taken, SimActivity& out);

  PlatformOptions opts_;
  int64_t start_ = 0, end_ = 0;
  std::mt19937_64 liveRng_;          // for `Advance`, so the span stays what the seed made it
  std::vector<DeviceState> states_;  // by device
  std::vector<SimNetwork> networks_;
  std::vector<SimDevice> devices_;
  std::vector<SimHeartbeat> heartbeats_;
  std::vector<SimUpload> uploads_;
};

// Command-line arguments of the programs that use the simulator: "-name value" or
// "-name=value", one or two dashes. Raises on anything else.
std::map<std::string, std::string> ParseArgs(int argc, char** argv);

// Takes the simulator's arguments out of `args`: -devices, -days, -seed, -interval (minutes),
// -end (milliseconds), -block, -malformed and -faults (true or false). Raises on a value that is
// not a number.
void TakePlatformArgs(std::map<std::string, std::string>& args, PlatformOptions& opts);

}  // namespace orvo::testing
