#pragma once
// The wire records that instances exchange: one device's day (`heartbeat`), one network
// (`netInfo`), one statistics parameter (`orvoParam`) and one device's other readings of a day
// (`reading`), with their JSON forms.
//
// Writers emit keys in the fixed order below; numbers inside "props" pass through as JSON
// values, whole numbers written without a fraction. Readers match keys without regard to
// letter case (the last match wins), ignore unknown keys, take null as "not given" and refuse
// a value of the wrong type, so that one bad record refuses its whole batch.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::replication {

using Json = nlohmann::ordered_json;

// One device's row for one day.
struct heartbeat {
  Json Props = Json::object();  // the day's property set, any JSON values
  std::string Gateway;
  std::string Network;
  std::string UserSn;
  std::string Type;  // "camera", "station", "pistation"
  std::string Date;  // YYYYMMDD
  int64_t SkavID = 0;
  int64_t Parent = 0;   // the parent device's identifier
  int64_t Updated = 0;  // milliseconds since the Unix epoch
  uint8_t Gen = 0;

  // "props" as compact JSON text, as stored in orvo_heartbeats.
  std::string Properties() const;
};

// One network: identifier, display name, last change.
struct netInfo {
  std::string Name;
  std::string Title;
  int64_t Updated = 0;
};

// One statistics parameter.
struct orvoParam {
  std::string Name;
  std::string Value;
  int64_t Updated = 0;
};

// One device's other readings of one day: the day's last of each, null where none came.
struct reading {
  std::string Network;
  int64_t SkavID = 0;
  std::string Date;     // YYYYMMDD
  int64_t Updated = 0;  // the day's last heartbeat that carried one, ms since the epoch
  std::optional<int64_t> RtcTime, RtcAt, RebootFirst, RebootCount, ScState, ScTime, InstallTx;
  std::optional<double> Latitude, Longitude;
};

// Keys in order: network, skavid, date, updated, rtc_time, rtc_at, reboot_first,
// reboot_count, latitude, longitude, sc_state, sc_time, install_tx.
void to_json(Json& j, const reading& r);
// Keys in order: props, gateway, network, user_sn, type, date, skavid, parent, update, gen.
void to_json(Json& j, const heartbeat& h);
// Keys in order: name, title, updated.
void to_json(Json& j, const netInfo& n);
// Keys in order: name, value, updated.
void to_json(Json& j, const orvoParam& p);

// Readers of one record; raise on a value of the wrong type or a record that is no object.
void from_json(const Json& j, heartbeat& h);
void from_json(const Json& j, netInfo& n);
void from_json(const Json& j, orvoParam& p);
void from_json(const Json& j, reading& r);

// `props` with every whole-valued floating-point number turned into an integer, so that it
// is written as 5 rather than 5.0.
Json WholeNumbers(Json props);

// Reads a list of records from a decoded JSON value: an array of records, or null for none.
// Raises, naming the record, for anything else.
template <class T>
std::vector<T> DecodeList(const Json& value);

// Reads the first JSON value of `body` (what follows it is not read) as a list of records.
// Raises for a body that holds no JSON value or not a list of `T`.
template <class T>
std::vector<T> DecodeBody(std::string_view body);

// The JSON array of `list` (null when empty) followed by a line end: a push body.
template <class T>
std::string EncodeBody(const std::vector<T>& list);

}  // namespace orvo::replication
