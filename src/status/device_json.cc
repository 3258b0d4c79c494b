/*
 * Builds the JSON tree of a device by running the shared field list through a sink that assigns
 * each field to its key; upload items and inner objects get a sink of their own. Both tree types
 * share one template, while the text form bypasses the tree and goes straight to writeDevice.
 */
#include "status/device_json.h"

#include "status/set.h"

namespace orvo::status {
namespace {

// A sink of `deviceFields` building the JSON object `j`.
template <class J>
class DeviceTreeSink {
 public:
  explicit DeviceTreeSink(J& j) : j_(j) { j_ = J::object(); }

  void Text(const char* key, const std::string& v) { j_[key] = v; }
  void Int(const char* key, int64_t v) { j_[key] = v; }
  void Bool(const char* key, bool v) { j_[key] = v; }
  void Whole(const char* key, double v) { j_[key] = model::WholeNumber<J>(v); }
  void Texts(const char* key, const std::set<std::string>& list) {
    j_[key] = Set<std::string>(list);
  }
  void Pairs(const char* key, const std::vector<std::pair<std::string, int>>& list) {
    J out = J::array();
    // `out` must already be an array here: on an object, nlohmann's push_back takes a braced pair
    // whose first element is a string as a key and its value.
    for (const auto& [text, n] : list) out.push_back({text, n});
    j_[key] = std::move(out);
  }
  void Children(const char* key, const devices& list) { j_[key] = list; }
  void Items(const char* key, const std::optional<std::vector<model::uploadItem>>& items) {
    // Stays null when there are no items at all; a present but empty list gives [].
    J out = nullptr;
    if (items) {
      out = J::array();
      for (const auto& it : *items) {
        J item;
        DeviceTreeSink<J> sink(item);
        uploadFields(sink, it);
        out.push_back(std::move(item));
      }
    }
    j_[key] = std::move(out);
  }
  template <class Fields>
  void Object(const char* key, const Fields& fields) {
    J inner;
    DeviceTreeSink<J> sink(inner);
    fields(sink);
    j_[key] = std::move(inner);
  }

 private:
  J& j_;
};

template <class J>
void deviceToJson(J& j, const device& d) {
  DeviceTreeSink<J> sink(j);
  deviceFields(sink, d);
}

}  // namespace
}  // namespace orvo::status

namespace nlohmann {

using orvo::model::device;

void adl_serializer<device>::to_json(ordered_json& j, const device& d) {
  orvo::status::deviceToJson(j, d);
}

void adl_serializer<device>::to_json(json& j, const device& d) { orvo::status::deviceToJson(j, d); }

// Passes itself as the child writer, so children at every depth come back through here.
void adl_serializer<device>::write(orvo::model::JsonText& w, const device& d) {
  orvo::status::writeDevice(w, d, write);
}

}  // namespace nlohmann
