#include "model/heartbeat.h"

#include <cstdint>
#include <type_traits>

#include "core/failure.h"

namespace orvo::model {
namespace {

// Reads `key` into `field` when it is present. A number written with a fraction or an exponent
// is taken as far as it fits a whole field; one beyond it is refused (converting it would be
// undefined).
template <class T>
void readKey(const nlohmann::json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, int64_t>) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (it->is_number_float() &&
        !(it->get<double>() >= -kLimit && it->get<double>() < kLimit))  // NaN too
      Raisef("field \"%s\": number %s out of range", key, it->dump());
  }
  it->get_to(field);
}

template <class Record, class Fields>
void writeProps(nlohmann::ordered_json& j, const Record& h, const Fields& fields) {
  j = nlohmann::ordered_json::object();
  ForEachProp(h, fields, [&](const char* key, const auto& v) { j[key] = v; });
}

template <class Record, class Fields>
void readProps(const nlohmann::json& j, Record& h, const Fields& fields) {
  ForEachProp(h, fields, [&](const char* key, auto& v) { readKey(j, key, v); });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const a1Heartbeats& h) { writeProps(j, h, kA1Props); }
void from_json(const nlohmann::json& j, a1Heartbeats& h) { readProps(j, h, kA1Props); }
void to_json(nlohmann::ordered_json& j, const a2Heartbeats& h) { writeProps(j, h, kA2Props); }
void from_json(const nlohmann::json& j, a2Heartbeats& h) { readProps(j, h, kA2Props); }

namespace {

// The value of `key`; null when absent.
const nlohmann::json& at(const nlohmann::json& props, const char* key) {
  static const nlohmann::json kAbsent;
  auto it = props.find(key);
  return it == props.end() ? kAbsent : *it;
}

std::optional<double> number(const nlohmann::json& props, const char* key) {
  const nlohmann::json& v = at(props, key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::string text(const nlohmann::json& props, const char* key) {
  const nlohmann::json& v = at(props, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

DailyReading daily(const nlohmann::json& props, const char* key) {
  const nlohmann::json& v = at(props, key);
  auto [value, error] = parseDaily(v);
  if (!error) return {value, nullptr, {}};
  return {Daily{}, error, v.is_string() ? v.get<std::string>() : v.dump()};
}

}  // namespace

HeartbeatReadings ReadHeartbeat(const nlohmann::json& props) {
  static const nlohmann::json kNone = nlohmann::json::object();
  const nlohmann::json& p = props.is_object() ? props : kNone;
  HeartbeatReadings r;
  r.serial = text(p, "serial");
  r.upload_via = text(p, "upload_via");
  r.voltage = daily(p, "voltage");
  r.power = daily(p, "power");
  r.photo_num = number(p, "photo_num").value_or(0);
  r.video_num = number(p, "video_num").value_or(0);
  r.disk_cap = number(p, "disk_cap").value_or(0);
  r.disk_used = number(p, "disk_used").value_or(0);
  r.free_disk = number(p, "free_disk");
  r.queue_len = number(p, "queue_len");
  const nlohmann::json& sd = at(p, "err_sd");
  r.err_sd = sd.is_boolean() && sd.get<bool>();
  for (const auto& [key, value] : p.items()) {
    if (!key.starts_with("up24_")) continue;
    r.up24.emplace_back(key.substr(5), value.is_number() ? value.get<double>() : 0);
  }
  return r;
}

}  // namespace orvo::model
