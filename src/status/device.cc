/*
 * Turns stored heartbeat rows into judged device records and renders those records as JSON. Device
 * rows are read first, then up to two heartbeat rows per device; each row is decoded, evaluated on
 * a copy of the device, and the newest copy, with its shot counts reduced to one day, goes into
 * its network's list. Evaluation fills the error codes before alerts are derived from them, so
 * that order must hold. Rendering exists twice, as a JSON tree and as direct text, and the two
 * must stay in step key by key. A locked store of rendered texts spares devices without children a
 * second rendering.
 */
#include "status/device.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "core/failure.h"
#include "core/localtime.h"
#include "logger/logger.h"
#include "model/heartbeat.h"
#include "model/json_number.h"
#include "status/file_sizes.h"
#include "status/ignore.h"
#include "status/kept.h"
#include "storage/store.h"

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

// Works by cutting up the duration text. For "51h3m7s" it reads 51 hours and keeps "3m"; 51 / 24 =
// 2 and 51 % 24 = 3 give "2d 3h 3m". Without an 'h' the text is cut after the 'm', so "3m7s"
// becomes "3m", and a text of seconds alone is returned whole.
std::string elapsed(Clock::time_point t, Clock::time_point now) {
  // Whole seconds, truncated towards zero, in the notation "51h3m7s", "3m7s", "7s".
  const std::string text =
      logger::detail::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - t));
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

void evalCamera(device& d, const model::HeartbeatReadings& props) {
  // Holding the shared pointer for the whole loop keeps one table of averages alive and in use,
  // even if another is published meanwhile. It is null until a first table is published; the byte
  // estimates are then 0 while the counts are still right.
  std::shared_ptr<const FileSizes> sizes = avgFileSizes();
  d.Uploads.Items.reset();
  d.Uploads.Count = d.Uploads.Bytes = 0;
  for (const auto& [kind, n] : props.up24) {
    double average = 0;
    if (sizes) {
      if (auto it = sizes->sizes.find(kind); it != sizes->sizes.end()) average = it->second;
    }
    // The count is truncated on its own, but the bytes are computed from the untruncated number.
    // With n = 2.5 and an average of 3000 the item has count 2 and 7500 bytes, not 6000.
    model::uploadItem item{kind, model::TruncInt64(n), model::TruncInt64(n * average)};
    d.Uploads.Count += item.Count;
    d.Uploads.Bytes += item.Bytes;
    // The list is created with the first counter only, so a heartbeat without counters keeps it
    // unset, which the JSON shows as null and not as [].
    if (!d.Uploads.Items) d.Uploads.Items.emplace();
    d.Uploads.Items->push_back(std::move(item));
  }

  d.Shoots.Photo = props.photo_num;
  d.Shoots.Video = props.video_num;

  const std::string& chan = props.upload_via;
  // The channel must match exactly; " nb" with a leading space counts as "unknown" and raises no
  // code.
  if (chan == "nb") {
    d.Errors.insert("nb_xfer");
    d.Uploads.Chan = "nb";
  } else {
    d.Uploads.Chan = chan == "wb" ? "wb" : "unknown";
  }

  d.Power = closeOf(props.power, "power");
  // 0 is left out of the low range because closeOf also returns 0 for a reading it could not
  // decode; an unreadable value must not look like an empty battery.
  if (d.Power >= 1 && d.Power <= 19) d.Errors.insert("low_battery");

  // With a bad card the disk figures are not taken over, so `DiskCap` and `DiskUsed` keep what `d`
  // held before and "low_storage" cannot be raised next to "bad_sd".
  if (props.err_sd) {
    d.Errors.insert("bad_sd");
    return;
  }
  d.DiskCap = props.disk_cap;
  d.DiskUsed = props.disk_used;
  // The check for a positive capacity comes first to keep the division from running on 0. Exactly
  // 10% free passes: 1000 with 900 used gives 10, while 901 used gives 9.9 and raises the code.
  if (d.DiskCap > 0 && 100 * (d.DiskCap - d.DiskUsed) / d.DiskCap < 10) {
    d.Errors.insert("low_storage");
  }
}

// `setProps` from properties already read; null means none.
void evaluate(device& d, const model::HeartbeatReadings* props, Clock::time_point now) {
  d.Errors.clear();
  d.Alerts.clear();
  d.Level = 0;
  d.Icon = iconOf(d.Category, d.Type, d.Gen);
  if (props && d.Category == "station") evalStation(d, *props);
  if (props && d.Category == "camera") evalCamera(d, *props);
  d.LastHB = elapsed(d.Updated, now);
  d.Level = contactLevel(d.Updated, now);
  if (d.Level == 2) d.Errors.insert("lost_contact");
}

bool hasProps(const json& props) { return props.is_object() && !props.empty(); }

}  // namespace

void setProps(device& d, const json& props, Clock::time_point now) {
  if (!hasProps(props)) return evaluate(d, nullptr, now);
  const model::HeartbeatReadings readings = model::ReadHeartbeat(props);
  evaluate(d, &readings, now);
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

namespace detail {

StoredRow readRow(int64_t id, std::string date, int64_t updated,
                  const std::optional<std::string>& props) {
  // Parsing is told not to throw. Both malformed text and SQL NULL therefore become a discarded
  // value, which is neither an object nor null, and so end in the one error below that names the
  // device and date.
  json j = props ? json::parse(*props, nullptr, false) : json(json::value_t::discarded);
  Assert(j.is_object() || j.is_null(),
         "getDevices: properties of device %d on %s are not a JSON object", id, date);
  return {std::move(date), updated, hasProps(j), model::ReadHeartbeat(j)};
}

// A given day is converted to its start and back to text, and must come out unchanged; a text that
// comes back different is rejected instead of being silently moved to another day.
std::string dayOf(std::string_view day) {
  if (day.empty()) return DayText(NowMs());
  std::string date = DayText(DayStart(day) * 1000);
  Assert(date == day, "invalid day '%s'", day);
  return date;
}

devices deviceRows(storage::Operator& db, std::string_view where,
                   std::span<const storage::Value> args, Clock::time_point now) {
  const std::string sql =
      "SELECT d.*,CASE WHEN i.skavid IS NOT NULL THEN 1 ELSE 0 END AS 'ignore' FROM "
      "orvo_devices d LEFT JOIN " +
      std::string(kListedAt) + " i ON i.skavid=d.skavid" + std::string(where) + " ORDER BY d.id";
  // The moment comes first because the arguments are bound in the order of their placeholders, and
  // the joined list stands before the condition in the statement.
  std::vector<storage::Value> all{msOf(now)};
  all.insert(all.end(), args.begin(), args.end());
  devices out;
  storage::FetchRow(storage::Query(db, sql, all), [&](storage::Record& r) {
    device& d = out.emplace_back(storage::deviceOfRow(r));
    d.Ignore = r.Int("ignore");
    return true;
  });
  return out;
}

// Conditions and arguments are added in pairs, so the placeholders and their values stay in step.
// A network and generation 2 give " WHERE d.network=? AND d.gen=?" with two arguments. `Serial` is
// not used here: it belongs to the heartbeat rows and is applied in addDevice.
devices deviceRows(storage::Operator& db, const deviceFilter& filter, Clock::time_point now) {
  std::string sql;
  std::vector<std::string> conds;
  std::vector<storage::Value> args;
  auto where = [&](const char* cond, storage::Value arg) {
    conds.emplace_back(cond);
    args.push_back(std::move(arg));
  };
  if (filter.ID > 0) {
    where("d.id=?", filter.ID);
  } else {
    if (!filter.Network.empty()) where("d.network=?", filter.Network);
    if (filter.SkavID > 0) where("d.skavid=?", std::to_string(filter.SkavID));
    if (filter.Gen != 0) where("d.gen=?", filter.Gen);
    if (!filter.Type.empty()) where("d.type=?", filter.Type);
    if (filter.Updated > 0) where("d.updated>?", filter.Updated);
  }
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return deviceRows(db, sql, args, now);
}

// Both rows are evaluated because the older one supplies the counters to subtract. With 120 photos
// in the row of `date` and 100 in the one before, the day's count is 20. A row dropped for its
// serial is missing from this subtraction too, so the remaining row counts as the only one: its
// counters stay as they are if it is of `date`, else they become -1.
void addDevice(std::map<std::string, devices>& out, const device& base,
               std::span<const StoredRow* const> latest, const std::string& date,
               const deviceFilter& filter, Clock::time_point now) {
  devices kept;  // newest first
  for (const StoredRow* hb : latest) {
    if (!filter.Serial.empty() && hb->readings.serial != filter.Serial) continue;
    device& d = kept.emplace_back(base);
    d.Date = hb->date;
    d.Serial = hb->readings.serial;
    evaluate(d, hb->hasProps ? &hb->readings : nullptr, now);
  }
  if (kept.empty()) return;
  device& d = kept.front();
  if (kept.size() == 1) {
    if (d.Date != date) d.Shoots = {-1, -1};
  } else if (d.Date == date) {
    d.Shoots.Photo -= kept[1].Shoots.Photo;
    d.Shoots.Video -= kept[1].Shoots.Video;
  } else {
    d.Shoots = {0, 0};
  }
  setAlerts(d);
  out[d.Network].push_back(std::move(d));
}

}  // namespace detail

std::map<std::string, devices> getDevices(storage::Operator& db, std::string_view day,
                                          const deviceFilter& filter) {
  // One day goes in, so exactly one result comes back and taking the front is valid, also when no
  // device was found.
  return std::move(getDevicesOn(db, {std::string(day)}, filter).front());
}

std::vector<std::map<std::string, devices>> getDevicesEach(storage::Operator& db,
                                                           const std::vector<std::string>& days,
                                                           const deviceFilter& filter,
                                                           Clock::time_point now) {
  std::vector<std::map<std::string, devices>> out;
  for (const std::string& day : days) {
    const std::string date = detail::dayOf(day);
    // Added before any device is read, so that a day without devices still has its empty entry and
    // results match `days` by position.
    std::map<std::string, devices>& nets = out.emplace_back();
    for (const device& base : detail::deviceRows(db, filter, now)) {
      const int64_t id = base.ID;
      std::vector<detail::StoredRow> latest;
      // Takes the newest row up to the day plus the one before it, which addDevice needs as the
      // base of the day's shot counts.
      for (const storage::Record& hb : storage::FetchRows(storage::Query(
               db,
               "SELECT date,updated,props FROM orvo_heartbeats WHERE device_id=? AND date <=? "
               "ORDER BY updated DESC LIMIT 2",
               id, date))) {
        latest.push_back(detail::readRow(id, hb.Str("date"), hb.Int("updated"), hb.at("props")));
      }
      // The pointers are taken only after `latest` is complete, since a growing vector may move
      // its rows.
      std::vector<const detail::StoredRow*> rows;
      for (const detail::StoredRow& r : latest) rows.push_back(&r);
      detail::addDevice(nets, base, rows, date, filter, now);
    }
  }
  return out;
}

void visitDevicesEach(storage::Operator& db, const std::vector<std::string>& days,
                      const deviceFilter& filter, const NetworkDevices& visit,
                      Clock::time_point now) {
  auto each = getDevicesEach(db, days, filter, now);
  std::set<std::string> networks;
  for (const auto& nets : each) {
    for (const auto& [net, list] : nets) networks.insert(net);
  }
  for (const std::string& net : networks) {
    std::vector<devices> lists;
    // Indexing creates an empty list where a day lacks this network, so `visit` receives one list
    // per asked day and can rely on the positions.
    for (auto& nets : each) lists.push_back(std::move(nets[net]));
    visit(net, lists);
  }
}

}  // namespace orvo::status

namespace nlohmann {

namespace {

using orvo::model::device;
using orvo::model::WholeNumber;

template <class J>
void deviceToJson(J& j, const device& d) {
  J alerts = J::array();
  for (const auto& [icon, level] : d.Alerts) alerts.push_back({icon, level});
  J items = nullptr;
  if (d.Uploads.Items) {
    items = J::array();
    for (const auto& it : *d.Uploads.Items) {
      items.push_back({{"type", it.Type}, {"count", it.Count}, {"bytes", it.Bytes}});
    }
  }
  j = J::object();
  j["updated"] = orvo::logger::detail::formatTime(d.Updated);
  j["errors"] = orvo::status::Set<std::string>(d.Errors);
  j["type"] = d.Type;
  j["network"] = d.Network;
  j["usersn"] = d.UserSN;
  j["category"] = d.Category;
  j["serial"] = d.Serial;
  j["icon"] = d.Icon;
  j["last_hb"] = d.LastHB;
  j["date"] = d.Date;
  j["alerts"] = std::move(alerts);
  if (!d.Children.empty()) j["children"] = d.Children;
  j["uploads"] = {{"chan", d.Uploads.Chan},
                  {"items", std::move(items)},
                  {"count", d.Uploads.Count},
                  {"bytes", d.Uploads.Bytes}};
  j["shoots"] = {{"photo", WholeNumber<J>(d.Shoots.Photo)},
                 {"video", WholeNumber<J>(d.Shoots.Video)}};
  j["disk_cap"] = WholeNumber<J>(d.DiskCap);
  j["disk_used"] = WholeNumber<J>(d.DiskUsed);
  j["voltage"] = d.Voltage;
  j["id"] = d.ID;
  j["power"] = d.Power;
  j["count"] = d.Count;
  j["parent"] = d.Parent;
  j["skavid"] = d.SkavID;
  j["ignore"] = d.Ignore;
  j["in_use"] = d.InUse;
  j["level"] = d.Level;
  j["gen"] = d.Gen;
}

}  // namespace

void adl_serializer<device>::to_json(ordered_json& j, const device& d) { deviceToJson(j, d); }

namespace {

// Writes `d` as adl_serializer<device>::write does, each of its children with `child`.
template <class Child>
void writeDevice(orvo::model::JsonText& w, const device& d, const Child& child) {
  // Writes 2000000.0 as 2000000 but 5.5 as it is, matching WholeNumber in the tree form, and
  // returns the writer so that the next key can be chained.
  auto whole = [&](double v) -> orvo::model::JsonText& {
    if (auto n = orvo::model::WholeInt64(v)) return w.Int(*n);
    return w.Double(v);
  };
  w.BeginObject();
  w.Key("updated").String(orvo::logger::detail::formatTime(d.Updated));
  w.Key("errors").BeginArray();
  for (const std::string& e : d.Errors) w.String(e);
  w.EndArray();
  w.Key("type").String(d.Type);
  w.Key("network").String(d.Network);
  w.Key("usersn").String(d.UserSN);
  w.Key("category").String(d.Category);
  w.Key("serial").String(d.Serial);
  w.Key("icon").String(d.Icon);
  w.Key("last_hb").String(d.LastHB);
  w.Key("date").String(d.Date);
  w.Key("alerts").BeginArray();
  for (const auto& [icon, level] : d.Alerts) w.BeginArray().String(icon).Int(level).EndArray();
  w.EndArray();
  if (!d.Children.empty()) {
    w.Key("children").BeginArray();
    for (const device& c : d.Children) child(w, c);
    w.EndArray();
  }
  w.Key("uploads").BeginObject().Key("chan").String(d.Uploads.Chan).Key("items");
  if (d.Uploads.Items) {
    w.BeginArray();
    for (const auto& it : *d.Uploads.Items) {
      w.BeginObject().Key("type").String(it.Type).Key("count").Int(it.Count);
      w.Key("bytes").Int(it.Bytes).EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("count").Int(d.Uploads.Count).Key("bytes").Int(d.Uploads.Bytes).EndObject();
  w.Key("shoots").BeginObject().Key("photo");
  whole(d.Shoots.Photo).Key("video");
  whole(d.Shoots.Video).EndObject();
  w.Key("disk_cap");
  whole(d.DiskCap).Key("disk_used");
  whole(d.DiskUsed);
  w.Key("voltage").Int(d.Voltage).Key("id").Int(d.ID).Key("power").Int(d.Power);
  w.Key("count").Int(d.Count).Key("parent").Int(d.Parent).Key("skavid").Int(d.SkavID);
  w.Key("ignore").Int(d.Ignore).Key("in_use").Bool(d.InUse).Key("level").Int(d.Level);
  w.Key("gen").Int(d.Gen);
  w.EndObject();
}

}  // namespace

void adl_serializer<device>::write(orvo::model::JsonText& w, const device& d) {
  // Passes itself as the child writer, so children of children are written the same way.
  writeDevice(w, d, write);
}

void adl_serializer<device>::to_json(json& j, const device& d) { deviceToJson(j, d); }

}  // namespace nlohmann

namespace orvo::status {

void DeviceTexts::Write(model::JsonText& w, const device& d) {
  auto child = [this](model::JsonText& w, const device& c) { Write(w, c); };
  // A device with children is written anew each time, because the comparison below looks only at
  // the device's own fields and would miss a change in a child. Its children still go through the
  // store one by one.
  if (!d.Children.empty()) return nlohmann::writeDevice(w, d, child);
  const int depth = w.Depth();
  // The depth is part of the key because the indentation is part of the text.
  const At at{d.ID, depth};
  // Only these four fields are compared. If any other field of a device changes, a stored text for
  // the same id and depth is still used, so one DeviceTexts object must serve a single state of
  // the devices.
  auto same = [&](const Text& t) {
    return t.level == d.Level && t.inUse == d.InUse && t.count == d.Count && t.lastHB == d.LastHB;
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = texts_.find(at); it != texts_.end() && same(it->second)) {
      w.Raw(*it->second.text);
      return;
    }
  }
  // Rendered outside the lock so that threads do not wait for each other's rendering. Two threads
  // may both render the same device; the later one then replaces the stored entry.
  auto text = std::make_shared<std::string>();
  model::JsonText apart(*text, depth);
  nlohmann::writeDevice(apart, d, child);
  w.Raw(*text);
  std::lock_guard lock(mu_);
  texts_[at] = {d.LastHB, d.Level, d.InUse, d.Count, std::move(text)};
}

// The new object shares the rendered strings with this one instead of copying them. `keep` runs
// while the lock is held, so a slow one holds up concurrent calls of Write on this object.
std::shared_ptr<DeviceTexts> DeviceTexts::Keeping(const std::function<bool(int64_t id)>& keep) {
  auto out = std::make_shared<DeviceTexts>();
  std::lock_guard lock(mu_);
  for (const auto& [at, text] : texts_) {
    if (keep(at.id)) out->texts_.emplace(at, text);
  }
  return out;
}

}  // namespace orvo::status
