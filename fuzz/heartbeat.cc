// Heartbeat properties as devices and peers send them: the quick scan of a plain object reads
// exactly what the JSON parser reads, normalised maps encode stably, a refused text leaves the
// map as it was, both built-in traits read every declared key by its type, the typed property
// records round-trip through their JSON forms, and the readers of stored text read what the
// readers of the parsed JSON read.

#include "model/heartbeat.h"

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "collection/traits.h"
#include "core/failure.h"
#include "fuzz.h"
#include "model/props_text.h"

namespace collection = orvo::collection;
namespace model = orvo::model;
using nlohmann::json;

namespace {

// The decoded map, or nullopt when decoding raised (the map must then be unchanged).
std::optional<collection::Prop::Map> Decode(const auto& input) {
  collection::Prop p;
  p.Set("kept", "as it was");
  try {
    p.decode(input);
  } catch (const std::exception&) {
    FUZZ_CHECK(p.size() == 1 && p.Get("kept") == "as it was");
    return std::nullopt;
  }
  return p.values();
}

bool HasType(const collection::PropValue& v, collection::PropType type) {
  switch (type) {
    case collection::PropType::kInt64:
      return std::holds_alternative<int64_t>(v);
    case collection::PropType::kFloat64:
      return std::holds_alternative<double>(v);
    case collection::PropType::kBool:
      return std::holds_alternative<bool>(v);
    case collection::PropType::kString:
      return std::holds_alternative<std::string>(v);
  }
  return false;
}

void ReadWith(collection::trait t, const collection::Prop& p) {
  t.prop = p;
  for (const auto& [key, g] : t.getters()) {
    auto [v, err] = t.value(key);
    if (g)
      FUZZ_CHECK(HasType(v, g->type));
    else
      FUZZ_CHECK(std::holds_alternative<std::monostate>(v) && err == nullptr);
  }
}

// A typed record read from `j` writes a form that reads back to the same form.
template <class T>
void RoundTrip(const json& j) {
  T h;
  try {
    from_json(j, h);
  } catch (const std::exception&) {
    return;
  }
  nlohmann::ordered_json out;
  to_json(out, h);
  T back;
  from_json(json::parse(out.dump()), back);
  nlohmann::ordered_json again;
  to_json(again, back);
  FUZZ_CHECK(again == out);
}

// The readings as one text, failures by their message, to compare two readers.
std::string Summary(const model::HeartbeatReadings& r) {
  json out = {r.serial,
              r.upload_via,
              r.photo_num,
              r.video_num,
              r.disk_cap,
              r.disk_used,
              r.free_disk ? json(*r.free_disk) : json(),
              r.queue_len ? json(*r.queue_len) : json(),
              r.err_sd,
              r.up24};
  for (const model::DailyReading* d : {&r.voltage, &r.power})
    out.push_back({d->value.Base64(), d->error ? orvo::ErrorText(d->error) : "", d->text});
  return out.dump();
}

// A typed record read from the text straight and from the parsed JSON: the same, or both raise.
template <class T>
void SameRecord(std::string_view text, const std::optional<json>& parsed) {
  T straight, want;
  const bool read = model::ReadPropsText(text, straight);
  bool wantRead = parsed.has_value();
  try {
    if (parsed) from_json(*parsed, want);
  } catch (const std::exception&) {
    wantRead = false;
  }
  FUZZ_CHECK(read == wantRead);
  if (!read || !wantRead) return;
  nlohmann::ordered_json a, b;
  to_json(a, straight);
  to_json(b, want);
  FUZZ_CHECK(a == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json> parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception&) {
  }

  const std::optional<collection::Prop::Map> scanned = Decode(text);
  if (parsed)
    FUZZ_CHECK(scanned == Decode(*parsed));
  else
    FUZZ_CHECK(!scanned);

  if (scanned) {
    collection::Prop p;
    for (const auto& [k, v] : *scanned) p.Set(k, v);
    const json encoded = p.encode();
    collection::Prop again;
    again.decode(encoded);
    FUZZ_CHECK(again.encode() == encoded);
    ReadWith(collection::NetaDeviceTrait(), p);
    ReadWith(collection::NetbNodeTrait(), p);
  }

  // The readers of stored text read what the readers of the parsed JSON read.
  const std::optional<model::HeartbeatReadings> straight = model::ReadHeartbeatText(text);
  FUZZ_CHECK(straight.has_value() == (parsed && parsed->is_object() && !parsed->empty()));
  if (straight) FUZZ_CHECK(Summary(*straight) == Summary(model::ReadHeartbeat(*parsed)));
  SameRecord<model::a1Heartbeats>(text, parsed);
  SameRecord<model::a2Heartbeats>(text, parsed);

  if (parsed) {
    model::ReadHeartbeat(*parsed);  // never raises
    RoundTrip<model::a1Heartbeats>(*parsed);
    RoundTrip<model::a2Heartbeats>(*parsed);
  }
  return 0;
}
