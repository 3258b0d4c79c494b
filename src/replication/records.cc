#include "replication/records.h"

#include <cmath>
#include <limits>

#include "core/failure.h"
#include "model/json_number.h"

namespace orvo::replication {

namespace {

// Whether key `a` equals the lower-case name `b` without regard to letter case.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

void expectObject(const Json& j, std::string_view record) {
  if (!j.is_object()) Raisef("%s: cannot read a JSON %s as a record", record, j.type_name());
}

void readText(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Raisef("field \"%s\": cannot read a JSON %s as a string", key, v.type_name());
  out = v.get<std::string>();
}

void readInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      Raisef("field \"%s\": number %s out of range", key, v.dump());
  } else if (!v.is_number_integer()) {
    Raisef("field \"%s\": cannot read %s as an integer", key, v.dump());
  }
  out = v.get<int64_t>();
}

void readGen(const Json& v, uint8_t& out) {
  int64_t n = out;
  readInt(v, "gen", n);
  if (n < 0 || n > 255) Raisef("field \"gen\": number %d out of range", n);
  out = static_cast<uint8_t>(n);
}

// Optional values: null leaves them unset.
void readInt(const Json& v, std::string_view key, std::optional<int64_t>& out) {
  if (v.is_null()) return;
  int64_t n = 0;
  readInt(v, key, n);
  out = n;
}

void readNumber(const Json& v, std::string_view key, std::optional<double>& out) {
  if (v.is_null()) return;
  if (!v.is_number() || !std::isfinite(v.get<double>()))
    Raisef("field \"%s\": cannot read %s as a number", key, v.dump());
  out = v.get<double>();
}

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json WholeNumbers(Json props) {
  if (props.is_structured()) {
    for (auto& v : props) v = WholeNumbers(std::move(v));
  } else if (props.is_number_float()) {
    return model::WholeNumber<Json>(props.get<double>());
  }
  return props;
}

std::string heartbeat::Properties() const {
  try {
    return Props.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

void to_json(Json& j, const heartbeat& h) {
  j = Json::object();
  j["props"] = WholeNumbers(h.Props);
  j["gateway"] = h.Gateway;
  j["network"] = h.Network;
  j["user_sn"] = h.UserSn;
  j["type"] = h.Type;
  j["date"] = h.Date;
  j["skavid"] = h.SkavID;
  j["parent"] = h.Parent;
  j["update"] = h.Updated;
  j["gen"] = h.Gen;
}

void to_json(Json& j, const netInfo& n) {
  j = Json::object();
  j["name"] = n.Name;
  j["title"] = n.Title;
  j["updated"] = n.Updated;
}

void to_json(Json& j, const orvoParam& p) {
  j = Json::object();
  j["name"] = p.Name;
  j["value"] = p.Value;
  j["updated"] = p.Updated;
}

void to_json(Json& j, const reading& r) {
  j = Json::object();
  j["network"] = r.Network;
  j["skavid"] = r.SkavID;
  j["date"] = r.Date;
  j["updated"] = r.Updated;
  j["rtc_time"] = orNull(r.RtcTime);
  j["rtc_at"] = orNull(r.RtcAt);
  j["reboot_first"] = orNull(r.RebootFirst);
  j["reboot_count"] = orNull(r.RebootCount);
  j["latitude"] = orNull(r.Latitude);
  j["longitude"] = orNull(r.Longitude);
  j["sc_state"] = orNull(r.ScState);
  j["sc_time"] = orNull(r.ScTime);
  j["install_tx"] = orNull(r.InstallTx);
}

void from_json(const Json& j, heartbeat& h) {
  expectObject(j, "heartbeat");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (sameKey(k, "props")) {
      if (!v.is_object() && !v.is_null())
        Raisef("field \"props\": cannot read a JSON %s as an object", v.type_name());
      h.Props = WholeNumbers(v);
    } else if (sameKey(k, "gateway")) {
      readText(v, "gateway", h.Gateway);
    } else if (sameKey(k, "network")) {
      readText(v, "network", h.Network);
    } else if (sameKey(k, "user_sn")) {
      readText(v, "user_sn", h.UserSn);
    } else if (sameKey(k, "type")) {
      readText(v, "type", h.Type);
    } else if (sameKey(k, "date")) {
      readText(v, "date", h.Date);
    } else if (sameKey(k, "skavid")) {
      readInt(v, "skavid", h.SkavID);
    } else if (sameKey(k, "parent")) {
      readInt(v, "parent", h.Parent);
    } else if (sameKey(k, "update")) {
      readInt(v, "update", h.Updated);
    } else if (sameKey(k, "gen")) {
      readGen(v, h.Gen);
    }
  }
}

void from_json(const Json& j, netInfo& n) {
  expectObject(j, "network");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (sameKey(it.key(), "name")) {
      readText(it.value(), "name", n.Name);
    } else if (sameKey(it.key(), "title")) {
      readText(it.value(), "title", n.Title);
    } else if (sameKey(it.key(), "updated")) {
      readInt(it.value(), "updated", n.Updated);
    }
  }
}

void from_json(const Json& j, orvoParam& p) {
  expectObject(j, "parameter");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (sameKey(it.key(), "name")) {
      readText(it.value(), "name", p.Name);
    } else if (sameKey(it.key(), "value")) {
      readText(it.value(), "value", p.Value);
    } else if (sameKey(it.key(), "updated")) {
      readInt(it.value(), "updated", p.Updated);
    }
  }
}

void from_json(const Json& j, reading& r) {
  expectObject(j, "reading");
  struct Whole {
    const char* key;
    std::optional<int64_t> reading::*field;
  };
  static constexpr Whole kWhole[] = {
      {"rtc_time", &reading::RtcTime},         {"rtc_at", &reading::RtcAt},
      {"reboot_first", &reading::RebootFirst}, {"reboot_count", &reading::RebootCount},
      {"sc_state", &reading::ScState},         {"sc_time", &reading::ScTime},
      {"install_tx", &reading::InstallTx}};
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (sameKey(k, "network")) {
      readText(v, "network", r.Network);
    } else if (sameKey(k, "skavid")) {
      readInt(v, "skavid", r.SkavID);
    } else if (sameKey(k, "date")) {
      readText(v, "date", r.Date);
    } else if (sameKey(k, "updated")) {
      readInt(v, "updated", r.Updated);
    } else if (sameKey(k, "latitude")) {
      readNumber(v, "latitude", r.Latitude);
    } else if (sameKey(k, "longitude")) {
      readNumber(v, "longitude", r.Longitude);
    } else {
      for (const Whole& w : kWhole)
        if (sameKey(k, w.key)) readInt(v, w.key, r.*w.field);
    }
  }
}

template <class T>
std::vector<T> DecodeList(const Json& value) {
  std::vector<T> out;
  if (value.is_null()) return out;
  if (!value.is_array()) Raisef("cannot read a JSON %s as a list of records", value.type_name());
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    try {
      T record;
      from_json(value[i], record);
      out.push_back(std::move(record));
    } catch (const std::exception& e) {
      Raisef("record %d: %s", i, e.what());
    }
  }
  return out;
}

namespace {

// Reads a push body as the parser meets its values: each record of the top-level array is
// decoded as soon as it is complete and its JSON dropped, so that a large batch costs its
// text and its records, never a whole document tree besides. Values nested deeper than
// kMaxDepth are refused. Any other top-level value is kept whole for `DecodeList` to judge.
template <class T>
class RecordReader {
 public:
  static constexpr size_t kMaxDepth = 64;

  explicit RecordReader(std::vector<T>& out) : out_(out) {}

  // The body's value when it is not an array.
  Json& top() { return top_; }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    Raisef("invalid JSON body: %s", e.what());
  }

 private:
  bool open(Json container) {
    if (open_.empty() && container.is_array()) {
      list_ = true;  // the records' list itself is never built
    } else if (open_.size() >= kMaxDepth) {
      Raisef("invalid JSON body: nested deeper than %d", kMaxDepth);
    }
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Json done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return open_.empty() && list_ ? true : put(std::move(done));
  }
  // A complete value: a member or element of the open container, a record, or the body's value.
  bool put(Json v) {
    if (open_.empty()) {
      top_ = std::move(v);
    } else if (open_.size() == 1 && list_) {
      size_t i = out_.size();
      try {
        T record;
        from_json(v, record);
        out_.push_back(std::move(record));
      } catch (const std::exception& e) {
        Raisef("record %d: %s", i, e.what());
      }
    } else if (open_.back().is_object()) {
      open_.back()[keys_.back()] = std::move(v);
    } else {
      open_.back().push_back(std::move(v));
    }
    return true;
  }

  std::vector<T>& out_;
  std::vector<Json> open_;         // the containers being read, outermost first
  std::vector<std::string> keys_;  // per open container: the key of its member being read
  bool list_ = false;              // the body is an array: its elements are records
  Json top_;
};

}  // namespace

template <class T>
std::vector<T> DecodeBody(std::string_view body) {
  std::vector<T> out;
  RecordReader<T> reader(out);
  Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                  /*strict=*/false);
  if (!out.empty()) return out;
  return DecodeList<T>(reader.top());
}

template <class T>
std::string EncodeBody(const std::vector<T>& list) {
  Json body = list.empty() ? Json(nullptr) : Json(list);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

template std::vector<heartbeat> DecodeList(const Json&);
template std::vector<netInfo> DecodeList(const Json&);
template std::vector<orvoParam> DecodeList(const Json&);
template std::vector<heartbeat> DecodeBody(std::string_view);
template std::vector<netInfo> DecodeBody(std::string_view);
template std::vector<orvoParam> DecodeBody(std::string_view);
template std::string EncodeBody(const std::vector<heartbeat>&);
template std::string EncodeBody(const std::vector<netInfo>&);
template std::string EncodeBody(const std::vector<orvoParam>&);
template std::vector<reading> DecodeList(const Json&);
template std::vector<reading> DecodeBody(std::string_view);
template std::string EncodeBody(const std::vector<reading>&);

}  // namespace orvo::replication
