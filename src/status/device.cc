#include "status/device.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "core/duration.h"
#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "logger/logger.h"
#include "model/heartbeat.h"
#include "model/json_number.h"
#include "status/file_sizes.h"

namespace orvo::status {

using nlohmann::json;
using namespace std::chrono_literals;

// The "pistation" test comes before the generation, so such a station gets its icon even with a
// generation that would otherwise give an empty text.
std::string iconOf(std::string_view category, std::string_view type, int gen) {
  if (category == "station") {
    if (type == "pistation") return "bi-android";
    return gen == 1 ? "bi-robot" : gen == 2 ? "bi-router-fill" : "";
  }
  if (category == "camera") return gen == 1 ? "bi-camera2" : gen == 2 ? "bi-camera" : "";
  return "bi-hdd";
}

// Both limits are strict: exactly 50h is still level 1 and exactly 40h still level 0. A time in
// the future gives a negative span and so level 0.
uint8_t contactLevel(Clock::time_point updated, Clock::time_point now) {
  const auto since = now - updated;
  return since > 50h ? 2 : since > 40h ? 1 : 0;
}

std::string elapsed(Clock::time_point t, Clock::time_point now) {
  // Whole seconds, truncated towards zero, in the notation "51h3m7s", "3m7s", "7s".
  const std::string text =
      FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - t));
  const size_t h = text.find('h');
  if (h == std::string::npos) {
    const size_t m = text.find('m');
    return m == std::string::npos ? text : text.substr(0, m + 1);
  }
  const int64_t hours = std::stoll(text.substr(0, h));
  const std::string rest = text.substr(h + 1);
  const std::string minutes = rest.substr(0, rest.find('m') + 1);
  if (hours / 24 <= 0) return Sprintf("%dh %s", hours % 24, minutes);
  return Sprintf("%dd %dh %s", hours / 24, hours % 24, minutes);
}

namespace {

// The close value of the day's `Daily` `key`, rounded to a whole number; 0 and a log entry
// when it cannot be read.
int closeOf(const model::DailyReading& reading, const char* key) {
  if (reading.error) {
    logger::Log(ErrorText(reading.error), "key", key, "val", reading.text);
    return 0;
  }
  const int64_t close = model::TruncInt64(reading.value.Close(0));  // NaN reads 0
  // Clamped while still 64 bits wide, since narrowing a larger value to int would not keep it: a
  // close of 3e38 ends as INT_MAX instead of an unrelated number.
  return static_cast<int>(std::clamp<int64_t>(close, INT_MIN, INT_MAX));
}

// A reading missing from the heartbeat leaves its optional empty and raises no code, so a station
// that reports no disk figure is not taken for one with a full disk.
void evalStation(device& d, const model::HeartbeatReadings& props) {
  d.Voltage = closeOf(props.voltage, "voltage");
  if (props.free_disk && std::trunc(*props.free_disk) < 4000) d.Errors.insert("low_storage");
  if (props.queue_len && std::trunc(*props.queue_len) >= 20) d.Errors.insert("long_queue");
}

void evalCamera(device& d, const model::HeartbeatReadings& props, const FileSizes* sizes) {
  d.Uploads.Items.reset();
  d.Uploads.Count = d.Uploads.Bytes = 0;
  for (const auto& [kind, n] : props.up24) {
    double average = 0;
    if (sizes) {
      if (auto it = sizes->sizes.find(kind); it != sizes->sizes.end()) average = it->second;
    }
    model::uploadItem item{kind, model::TruncInt64(n), model::TruncInt64(n * average)};
    d.Uploads.Count += item.Count;
    d.Uploads.Bytes += item.Bytes;
    if (!d.Uploads.Items) d.Uploads.Items.emplace();
    d.Uploads.Items->push_back(std::move(item));
  }

  d.Shoots.Photo = props.photo_num;
  d.Shoots.Video = props.video_num;

  const std::string& chan = props.upload_via;
  if (chan == "nb") {
    d.Errors.insert("nb_xfer");
    d.Uploads.Chan = "nb";
  } else {
    d.Uploads.Chan = chan == "wb" ? "wb" : "unknown";
  }

  d.Power = closeOf(props.power, "power");
  if (d.Power >= 1 && d.Power <= 19) d.Errors.insert("low_battery");

  if (props.err_sd) {
    d.Errors.insert("bad_sd");
    return;
  }
  d.DiskCap = props.disk_cap;
  d.DiskUsed = props.disk_used;
  if (d.DiskCap > 0 && 100 * (d.DiskCap - d.DiskUsed) / d.DiskCap < 10) {
    d.Errors.insert("low_storage");
  }
}

// The part of the evaluation that depends on `now`, but for the alerts.
void applyTimePart(device& d, Clock::time_point now) {
  d.LastHB = elapsed(d.Updated, now);
  d.Level = contactLevel(d.Updated, now);
  if (d.Level == 2) d.Errors.insert("lost_contact");
}

}  // namespace

void evaluate(device& d, const model::HeartbeatReadings* props, Clock::time_point now,
              const FileSizes* sizes) {
  d.Errors.clear();
  d.Alerts.clear();
  d.Level = 0;
  d.Icon = iconOf(d.Category, d.Type, d.Gen);
  if (props && d.Category == "station") evalStation(d, *props);
  if (props && d.Category == "camera") evalCamera(d, *props, sizes);
  applyTimePart(d, now);
}

std::set<std::string> readingErrors(const device& d, const model::HeartbeatReadings& props) {
  device day;
  if (d.Category == "station") evalStation(day, props);
  if (d.Category == "camera") evalCamera(day, props, nullptr);
  return std::move(day.Errors);
}

void setProps(device& d, const json& props, Clock::time_point now, const FileSizes* sizes) {
  if (!props.is_object() || props.empty()) return evaluate(d, nullptr, now, sizes);
  const model::HeartbeatReadings readings = model::ReadHeartbeat(props);
  evaluate(d, &readings, now, sizes);
}

// Appends without clearing, so calling it twice on one evaluation doubles the icons; the clearing
// happens in evaluate. The order of the table, not that of the codes in `Errors`, decides the
// order of the icons.
void setAlerts(device& d) {
  if (d.Errors.contains("lost_contact")) return;
  static const std::pair<const char*, std::pair<const char*, int>> kAlerts[] = {
      {"low_battery", {"bi-clipboard2-x", 2}}, {"nb_xfer", {"bi-1-circle", 1}},
      {"bad_sd", {"bi-3-circle", 1}},          {"low_storage", {"bi-2-circle", 1}},
      {"long_queue", {"bi-4-circle", 1}},
  };
  for (const auto& [code, alert] : kAlerts) {
    if (d.Errors.contains(code)) d.Alerts.emplace_back(alert.first, alert.second);
  }
}

// Decides from `Updated` alone and ignores `Errors`, so it also answers for a device whose contact
// was never evaluated or was evaluated at an earlier moment.
bool lostAt(const device& d, Clock::time_point now) { return contactLevel(d.Updated, now) == 2; }

namespace {

// The devices of `today` with new errors; with `now`, "lost_contact" is decided at that moment.
std::vector<const device*> newErrors(const devices& today, const devices& yesterday,
                                     const Clock::time_point* now) {
  // Points into `yesterday`, so nothing is copied. If several devices there share a SkavID, the
  // last one is the one compared with.
  std::map<int64_t, const device*> before;
  for (const device& d : yesterday) before[d.SkavID] = &d;
  auto lost = [&](const device& d) {
    return d.Errors.contains("lost_contact") || (now && lostAt(d, *now));
  };
  std::vector<const device*> out;
  for (const device& d : today) {
    const bool isLost = lost(d);
    if (d.Errors.empty() && !isLost) continue;
    auto it = before.find(d.SkavID);
    // Both sides are judged at the same `now`: a device whose record in `yesterday` also counts as
    // lost by then is not reported again for the loss alone.
    bool fresh = it == before.end() || (isLost && !lost(*it->second));
    for (const std::string& code : d.Errors) {
      // The test of `fresh` has to come first. When the device was not found, `it` is the end
      // iterator and must not be dereferenced; `fresh` is already true in that case and stops the
      // evaluation.
      fresh = fresh || !it->second->Errors.contains(code);
    }
    if (fresh) out.push_back(&d);
  }
  return out;
}

}  // namespace

devices NewErrors(const devices& today, const devices& yesterday) {
  devices out;
  for (const device* d : newErrors(today, yesterday, nullptr)) out.push_back(*d);
  return out;
}

// The pointers hold only as long as `today` exists and is not resized.
std::vector<const device*> NewErrors(const devices& today, const devices& yesterday,
                                     std::optional<Clock::time_point> now) {
  return newErrors(today, yesterday, now ? &*now : nullptr);
}

void applyTime(device& d, Clock::time_point now) {
  applyTimePart(d, now);
  d.Alerts.clear();
  setAlerts(d);
  for (device& c : d.Children) applyTime(c, now);
}

void applyTime(devices& list, Clock::time_point now) {
  for (device& d : list) applyTime(d, now);
}

}  // namespace orvo::status
