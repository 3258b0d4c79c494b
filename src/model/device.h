#pragma once
// The in-memory picture of one field device, and the rule that sorts device types into
// stations and cameras. The store fills and writes the identity fields (`ID`, `Network`,
// `SkavID`, `UserSN`, `Type`, `Category`, `Gen`, `Parent`, `Updated`); the status model
// evaluates the rest and gives the record its JSON form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::model {

// A point in time with millisecond precision; stored as milliseconds since the Unix epoch.
using TimeMs = std::chrono::sys_time<std::chrono::milliseconds>;

// Uploads of one kind ("photo", "video", ...) in the last 24 hours.
struct uploadItem {
  std::string Type;
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// A camera's estimated uploads of the last 24 hours.
struct uplStats {
  std::string Chan;                              // "nb", "wb", "unknown"; empty for stations
  std::optional<std::vector<uploadItem>> Items;  // absent when the heartbeat has no counters
  int64_t Count = 0;                             // files
  int64_t Bytes = 0;                             // estimated bytes
};

// Photos and videos taken on the evaluated day; -1 in both when that day has no heartbeat.
struct shotStats {
  double Photo = 0;
  double Video = 0;
};

// One field device, in the declared order of its JSON form.
struct device {
  TimeMs Updated{};                                 // latest heartbeat (the row's `updated`)
  std::set<std::string> Errors;                     // health codes
  std::string Type;                                 // "camera", "station", "pistation", ...
  std::string Network;                              // network identifier
  std::string UserSN;                               // user-facing serial; may be empty
  std::string Category;                             // "station" or "camera"
  std::string Serial;                               // hardware serial from the heartbeat
  std::string Icon;                                 // icon class
  std::string LastHB;                               // time since `Updated`, as text
  std::string Date;                                 // YYYYMMDD of the evaluated heartbeat row
  std::vector<std::pair<std::string, int>> Alerts;  // [icon, level] pairs
  std::vector<device> Children;                     // child devices in a tree
  uplStats Uploads;
  shotStats Shoots;
  double DiskCap = 0;   // SD card capacity, kilobytes
  double DiskUsed = 0;  // SD card space used, kilobytes
  int Voltage = 0;      // stations: latest voltage of the day
  int64_t ID = 0;       // row id in orvo_devices; 0 while unknown
  int Power = 0;        // cameras: latest battery level of the day
  int Count = 0;        // number of child devices
  int64_t Parent = 0;   // SkavID of the parent; 0 none
  int64_t SkavID = 0;   // the platform's device identifier
  int64_t Ignore = 0;   // 1 when on the ignore list
  bool InUse = false;
  uint8_t Level = 0;  // contact level: 0 normal, 1 late, 2 lost
  uint8_t Gen = 0;    // device generation, 1 or 2
};

// True for the device types that are stations ("station", "pistation"); every other type is
// a camera.
bool isStation(std::string_view type);

// The category of a device type: "station" for station types, else "camera".
std::string categoryOf(std::string_view type);

}  // namespace orvo::model
