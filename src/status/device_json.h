#pragma once
// The JSON form of a `device`, from one list of its fields: `deviceFields` names every field in
// its order, and each writer (a JSON tree of nlohmann's, the text writer of large replies) is a
// small sink that the compiler fills in from that list. A new field goes into the list once and
// shows in every form.

#include <string>
#include <utility>

#include "core/localtime.h"
#include "model/json_number.h"
#include "model/json_text.h"
#include "status/device.h"

namespace orvo::status {

// Hands the fields of `d` in their order to `out`, which takes
//   Text(key, text), Int(key, n), Whole(key, double: an integer when whole), Bool(key, b),
//   Texts(key, strings: an array), Pairs(key, [text, n] pairs: an array of arrays),
//   Children(key, devices), Items(key, upload items or nothing: null), Object(key, fields),
// where `fields` hands the fields of the inner object to the sink it is given.
template <class Out>
void deviceFields(Out& out, const device& d) {
  out.Text("updated", Rfc3339(d.Updated));
  out.Texts("errors", d.Errors);
  out.Text("type", d.Type);
  out.Text("network", d.Network);
  out.Text("usersn", d.UserSN);
  out.Text("category", d.Category);
  out.Text("serial", d.Serial);
  out.Text("icon", d.Icon);
  out.Text("last_hb", d.LastHB);
  out.Text("date", d.Date);
  out.Pairs("alerts", d.Alerts);
  if (!d.Children.empty()) out.Children("children", d.Children);
  out.Object("uploads", [&](auto& o) {
    o.Text("chan", d.Uploads.Chan);
    o.Items("items", d.Uploads.Items);
    o.Int("count", d.Uploads.Count);
    o.Int("bytes", d.Uploads.Bytes);
  });
  out.Object("shoots", [&](auto& o) {
    o.Whole("photo", d.Shoots.Photo);
    o.Whole("video", d.Shoots.Video);
  });
  out.Whole("disk_cap", d.DiskCap);
  out.Whole("disk_used", d.DiskUsed);
  out.Int("voltage", d.Voltage);
  out.Int("id", d.ID);
  out.Int("power", d.Power);
  out.Int("count", d.Count);
  out.Int("parent", d.Parent);
  out.Int("skavid", d.SkavID);
  out.Int("ignore", d.Ignore);
  out.Bool("in_use", d.InUse);
  out.Int("level", d.Level);
  out.Int("gen", d.Gen);
}

// The fields of one upload item, as `deviceFields` hands them.
template <class Out>
void uploadFields(Out& out, const model::uploadItem& it) {
  out.Text("type", it.Type);
  out.Int("count", it.Count);
  out.Int("bytes", it.Bytes);
}

// A sink of `deviceFields` writing text; children are written with `child(writer, device)`.
template <class Child>
class DeviceTextSink {
 public:
  DeviceTextSink(model::JsonText& w, const Child& child) : w_(w), child_(child) {}

  void Text(const char* key, std::string_view v) { w_.Key(key).String(v); }
  void Int(const char* key, int64_t v) { w_.Key(key).Int(v); }
  void Bool(const char* key, bool v) { w_.Key(key).Bool(v); }
  void Whole(const char* key, double v) {
    w_.Key(key);
    if (auto n = model::WholeInt64(v)) {
      w_.Int(*n);
    } else {
      w_.Double(v);
    }
  }
  template <class List>
  void Texts(const char* key, const List& list) {
    w_.Key(key).BeginArray();
    for (const auto& v : list) w_.String(v);
    w_.EndArray();
  }
  template <class List>
  void Pairs(const char* key, const List& list) {
    w_.Key(key).BeginArray();
    for (const auto& [text, n] : list) w_.BeginArray().String(text).Int(n).EndArray();
    w_.EndArray();
  }
  void Children(const char* key, const devices& list) {
    w_.Key(key).BeginArray();
    for (const device& c : list) child_(w_, c);
    w_.EndArray();
  }
  template <class List>
  void Items(const char* key, const List& items) {
    w_.Key(key);
    if (!items) {
      w_.Null();
      return;
    }
    w_.BeginArray();
    for (const auto& it : *items) Object(nullptr, [&](auto& o) { uploadFields(o, it); });
    w_.EndArray();
  }
  template <class Fields>
  void Object(const char* key, const Fields& fields) {
    if (key) w_.Key(key);
    w_.BeginObject();
    fields(*this);
    w_.EndObject();
  }

 private:
  model::JsonText& w_;
  const Child& child_;
};

// Writes `d` as text, each of its children with `child(writer, device)`.
template <class Child>
void writeDevice(model::JsonText& w, const device& d, const Child& child) {
  DeviceTextSink<Child> sink(w, child);
  sink.Object(nullptr, [&](auto& o) { deviceFields(o, d); });
}

}  // namespace orvo::status
