#pragma once
// The day's heartbeat properties of one device, stored as a JSON object in `props` of
// orvo_heartbeats: the typed forms the collectors write for first- and second-generation
// devices, and `HeartbeatReadings`, the readings every reader takes from a stored or
// replicated row of either generation.

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/daily.h"

namespace orvo::model {

// The day's properties of one first-generation device. Every key is always written, in the
// declared order; keys a device type does not set keep the stored value of the day, or zero.
struct a1Heartbeats {
  int64_t video_num = 0;   // cameras: videos taken, cumulative
  int64_t photo_num = 0;   // cameras: photos taken, cumulative
  Daily power;             // cameras: remaining battery, percent
  int64_t up24_photo = 0;  // cameras: photo files identified that day
  int64_t up24_video = 0;  // cameras: video files identified that day
  Daily voltage;           // stations: battery voltage, volts
};

// One key of a stored properties object and the member of `Record` that holds it.
template <class Record, class T>
struct PropField {
  const char* key;
  T Record::*member;
};

template <class Record, class T>
constexpr PropField<Record, T> Prop(const char* key, T Record::*member) {
  return {key, member};
}

// Hands every field of `fields` (a tuple of PropField) to `fn(key, value of r)`, in order.
template <class Record, class Fields, class Fn>
void ForEachProp(Record& r, const Fields& fields, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f.key, r.*(f.member)), ...); }, fields);
}

// The keys of `a1Heartbeats` in their stored order: the one list its writer and reader follow.
inline constexpr auto kA1Props = std::make_tuple(
    Prop("video_num", &a1Heartbeats::video_num), Prop("photo_num", &a1Heartbeats::photo_num),
    Prop("power", &a1Heartbeats::power), Prop("up24_photo", &a1Heartbeats::up24_photo),
    Prop("up24_video", &a1Heartbeats::up24_video), Prop("voltage", &a1Heartbeats::voltage));

void to_json(nlohmann::ordered_json& j, const a1Heartbeats& h);
// Reads the keys present; absent ones keep their value. A value of the wrong type raises.
void from_json(const nlohmann::json& j, a1Heartbeats& h);

// The day's properties of one second-generation device. Every key is always written, in the
// declared order. Keys that a device's category does not report keep the stored value of the
// day (zero, or an empty `Daily`). `up24_<type>` counts the device's uploads of that data type
// on the day.
struct a2Heartbeats {
  std::string upload_via;  // upload channel ("nb" narrow band, "wb" wide band)
  std::string serial;      // the device's hardware serial
  Daily voltage;           // stations: battery voltage as reported
  Daily power;             // cameras: remaining battery, percent
  int64_t up24_photo = 0;
  int64_t nb_noise = 0;  // narrow-band noise floor
  int64_t nb_rssi = 0;
  int64_t video_num = 0;  // cameras: videos taken, cumulative
  int64_t up24_thumbnail = 0;
  int64_t parent = 0;     // the parent station's device identifier
  int64_t photo_num = 0;  // cameras: photos taken, cumulative
  int64_t nb_snr = 0;
  int64_t wb_noise = 0;  // wide-band noise floor
  int64_t up24_video = 0;
  int64_t up24_iot = 0;
  int64_t up24_log = 0;
  int64_t disk_cap = 0;   // cameras: SD capacity, KB
  int64_t disk_used = 0;  // cameras: SD used, KB
  int64_t free_disk = 0;  // stations: free disk, MB
  int64_t queue_len = 0;  // stations: upload queue length
  bool err_sd = false;    // cameras: SD card damaged
};

// The keys of `a2Heartbeats` in their stored order: the one list that its JSON writer, its
// reader and the collector's text writer of stored rows follow.
inline constexpr auto kA2Props = std::make_tuple(
    Prop("upload_via", &a2Heartbeats::upload_via), Prop("serial", &a2Heartbeats::serial),
    Prop("voltage", &a2Heartbeats::voltage), Prop("power", &a2Heartbeats::power),
    Prop("up24_photo", &a2Heartbeats::up24_photo), Prop("nb_noise", &a2Heartbeats::nb_noise),
    Prop("nb_rssi", &a2Heartbeats::nb_rssi), Prop("video_num", &a2Heartbeats::video_num),
    Prop("up24_thumbnail", &a2Heartbeats::up24_thumbnail), Prop("parent", &a2Heartbeats::parent),
    Prop("photo_num", &a2Heartbeats::photo_num), Prop("nb_snr", &a2Heartbeats::nb_snr),
    Prop("wb_noise", &a2Heartbeats::wb_noise), Prop("up24_video", &a2Heartbeats::up24_video),
    Prop("up24_iot", &a2Heartbeats::up24_iot), Prop("up24_log", &a2Heartbeats::up24_log),
    Prop("disk_cap", &a2Heartbeats::disk_cap), Prop("disk_used", &a2Heartbeats::disk_used),
    Prop("free_disk", &a2Heartbeats::free_disk), Prop("queue_len", &a2Heartbeats::queue_len),
    Prop("err_sd", &a2Heartbeats::err_sd));

// Keys in the declared order.
void to_json(nlohmann::ordered_json& j, const a2Heartbeats& h);
// Reads the keys present (others are ignored; absent ones keep their value). A value of the
// wrong type raises.
void from_json(const nlohmann::json& j, a2Heartbeats& h);

// A `Daily` property as read: the value, or why it could not be read.
struct DailyReading {
  Daily value;               // empty when it could not be read
  std::exception_ptr error;  // the failure of `parseDaily`, null when read
  std::string text;          // with `error`: the value as stored (JSON text unless a string)
};

// The readings of a day's properties, whatever their generation and writer. Rows from other
// instances may lack keys or hold values of other types than the ones above, so nothing here
// raises: a value of an unexpected JSON type counts as absent.
struct HeartbeatReadings {
  std::string serial;                   // "" when absent
  std::string upload_via;               // "" when absent
  DailyReading voltage;                 // an absent key reads with the failure `parseDaily` gives
  DailyReading power;                   // for null
  double photo_num = 0, video_num = 0;  // 0 when absent
  double disk_cap = 0, disk_used = 0;   // 0 when absent
  std::optional<double> free_disk, queue_len;
  bool err_sd = false;  // true only for the JSON value true
  // Every "up24_<type>" key in key order, as (type, count); a count that is no number is 0.
  // Empty when there is no such key.
  std::vector<std::pair<std::string, double>> up24;
};

// The readings of `props`; anything but a JSON object reads as no properties.
HeartbeatReadings ReadHeartbeat(const nlohmann::json& props);

}  // namespace orvo::model
