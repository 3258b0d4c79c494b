#include "model/props_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvo::model {
namespace props_detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number at `text[i]` in JSON's grammar, read as nlohmann reads it: a whole number as a
// signed (negative) or unsigned one while it fits, any other as a double. False for a number
// outside the grammar and for a double that is not read exactly as strtod reads it in range.
bool number(std::string_view text, size_t& i, PlainValue& v) {
  const size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  if (i == text.size() || !isDigit(text[i])) return false;
  if (text[i++] != '0') {
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  bool whole = true;
  if (i < text.size() && text[i] == '.') {
    whole = false;
    if (++i == text.size() || !isDigit(text[i])) return false;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    whole = false;
    if (++i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size() || !isDigit(text[i])) return false;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  const char* first = text.data() + start;
  const char* last = text.data() + i;
  if (whole) {
    if (*first == '-') {
      v.kind = PlainValue::kInteger;
      if (std::from_chars(first, last, v.integer).ec == std::errc()) return true;
    } else {
      v.kind = PlainValue::kUnsigned;
      if (std::from_chars(first, last, v.whole).ec == std::errc()) return true;
    }
  }
  v.kind = PlainValue::kFloat;
  const auto [ptr, ec] = std::from_chars(first, last, v.real);
  // Out of range both ways: nlohmann refuses an overflow and keeps an underflow as strtod
  // rounds it; the JSON parser settles both.
  return ec == std::errc() && ptr == last && std::isfinite(v.real);
}

}  // namespace

bool ScanPlain(std::string_view text, bool (*member)(void*, std::string_view, const PlainValue&),
               void* state) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  auto next = [&](char c) {
    skipSpace();
    if (i == text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  auto string = [&](std::string_view& out) {
    const size_t start = i;
    for (; i < text.size() && text[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    if (i == text.size()) return false;
    out = text.substr(start, i++ - start);
    return true;
  };
  auto literal = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  auto value = [&](PlainValue& v) {
    skipSpace();
    if (i == text.size()) return false;
    switch (text[i]) {
      case '"':
        ++i;
        v.kind = PlainValue::kString;
        return string(v.text);
      case 't':
        v.kind = PlainValue::kBool;
        v.integer = 1;
        return literal("true");
      case 'f':
        v.kind = PlainValue::kBool;
        v.integer = 0;
        return literal("false");
      case 'n':
        v.kind = PlainValue::kNull;
        return literal("null");
      default:
        return number(text, i, v);
    }
  };
  if (!next('{')) return false;
  if (!next('}')) {
    for (;;) {
      std::string_view key;
      PlainValue v;
      if (!next('"') || !string(key) || !next(':') || !value(v)) return false;
      if (!member(state, key, v)) return false;
      if (next('}')) break;
      if (!next(',')) return false;
    }
  }
  skipSpace();
  return i == text.size();
}

}  // namespace props_detail

namespace {

nlohmann::json parsed(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// The keys of `HeartbeatReadings` a row may hold once.
enum Key : uint32_t {
  kSerial = 1,
  kUploadVia = 2,
  kVoltage = 4,
  kPower = 8,
  kPhotoNum = 16,
  kVideoNum = 32,
  kDiskCap = 64,
  kDiskUsed = 128,
  kFreeDisk = 256,
  kQueueLen = 512,
  kErrSd = 1024,
};

// A `Daily` reading of a string value, as ReadHeartbeat takes it.
DailyReading dailyOf(std::string_view text) {
  auto [value, error] = daily_detail::ParseText(text);
  if (!error) return {value, nullptr, {}};
  return {Daily{}, error, std::string(text)};
}

}  // namespace

std::optional<HeartbeatReadings> ReadHeartbeatText(std::string_view text) {
  HeartbeatReadings r;
  r.up24.reserve(8);  // the collectors write five
  uint32_t seen = 0;
  size_t members = 0;
  bool plain = ScanPlainObject(text, [&](std::string_view key, const PlainValue& v) {
    ++members;
    struct Field {
      std::string_view key;
      Key bit;
    };
    static constexpr Field kFields[] = {
        {"serial", kSerial},      {"upload_via", kUploadVia}, {"voltage", kVoltage},
        {"power", kPower},        {"photo_num", kPhotoNum},   {"video_num", kVideoNum},
        {"disk_cap", kDiskCap},   {"disk_used", kDiskUsed},   {"free_disk", kFreeDisk},
        {"queue_len", kQueueLen}, {"err_sd", kErrSd},
    };
    if (key.starts_with("up24_")) {
      r.up24.emplace_back(std::string(key.substr(5)), v.IsNumber() ? v.Number() : 0);
      return true;
    }
    const Field* f = std::find_if(std::begin(kFields), std::end(kFields), [&](const Field& f) {
      // The first letter sorts out most keys without a call.
      return !key.empty() && f.key[0] == key[0] && f.key == key;
    });
    if (f == std::end(kFields)) return true;
    if (seen & f->bit) return false;  // the last one counts: the parser settles it
    seen |= f->bit;
    const bool isString = v.kind == PlainValue::kString;
    const std::optional<double> n = v.IsNumber() ? std::optional<double>(v.Number()) : std::nullopt;
    switch (f->bit) {
      case kSerial:
        if (isString) r.serial = v.text;
        break;
      case kUploadVia:
        if (isString) r.upload_via = v.text;
        break;
      case kVoltage:
      case kPower:
        if (!isString) return false;  // its failure quotes the value as JSON writes it
        (f->bit == kVoltage ? r.voltage : r.power) = dailyOf(v.text);
        break;
      case kPhotoNum:
        r.photo_num = n.value_or(0);
        break;
      case kVideoNum:
        r.video_num = n.value_or(0);
        break;
      case kDiskCap:
        r.disk_cap = n.value_or(0);
        break;
      case kDiskUsed:
        r.disk_used = n.value_or(0);
        break;
      case kFreeDisk:
        r.free_disk = n;
        break;
      case kQueueLen:
        r.queue_len = n;
        break;
      case kErrSd:
        r.err_sd = v.kind == PlainValue::kBool && v.integer;
        break;
    }
    return true;
  });
  if (plain) {
    // By type, equal ones in text order (as a stable sort): an insertion sort of the few there
    // are, without the buffer a stable sort takes.
    for (size_t i = 1; i < r.up24.size(); ++i) {
      for (size_t k = i; k > 0 && r.up24[k].first < r.up24[k - 1].first; --k)
        std::swap(r.up24[k], r.up24[k - 1]);
    }
    plain = std::adjacent_find(r.up24.begin(), r.up24.end(), [](const auto& a, const auto& b) {
              return a.first == b.first;
            }) == r.up24.end();
  }
  if (!plain) {
    const nlohmann::json j = parsed(text);
    if (!j.is_object() || j.empty()) return std::nullopt;
    return ReadHeartbeat(j);
  }
  if (members == 0) return std::nullopt;
  // Keys absent from the row read as ReadHeartbeat reads a null value.
  static const DailyReading kAbsent = [] {
    const nlohmann::json null;
    auto [value, error] = parseDaily(null);
    return DailyReading{value, error, null.dump()};
  }();
  if (!(seen & kVoltage)) r.voltage = kAbsent;
  if (!(seen & kPower)) r.power = kAbsent;
  return r;
}

namespace {

// Reads a plain member into a field as nlohmann's get_to does; false where it raises.
bool readInto(const PlainValue& v, int64_t& field) {
  switch (v.kind) {
    case PlainValue::kInteger:
      field = v.integer;
      return true;
    case PlainValue::kUnsigned:
      field = static_cast<int64_t>(v.whole);
      return true;
    case PlainValue::kFloat: {
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (!(v.real >= -kLimit && v.real < kLimit)) return false;
      field = static_cast<int64_t>(v.real);
      return true;
    }
    default:
      return false;
  }
}

bool readInto(const PlainValue& v, bool& field) {
  if (v.kind != PlainValue::kBool) return false;
  field = v.integer != 0;
  return true;
}

bool readInto(const PlainValue& v, std::string& field) {
  if (v.kind != PlainValue::kString) return false;
  field = v.text;
  return true;
}

bool readInto(const PlainValue& v, Daily& field) {
  if (v.kind != PlainValue::kString) return false;
  auto [value, error] = daily_detail::ParseText(v.text);
  if (error) return false;
  field = value;
  return true;
}

// The keys of `fields` in their order.
template <class Fields>
constexpr auto keysOf(const Fields& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<std::string_view, sizeof...(f)>{std::string_view(f.key)...};
      },
      fields);
}

// Per field of `fields`, in their order, the reader of a plain member into it.
template <class Record, const auto& fields, size_t... I>
constexpr auto readersOf(std::index_sequence<I...>) {
  using Reader = bool (*)(const PlainValue&, Record&);
  return std::array<Reader, sizeof...(I)>{[](const PlainValue& v, Record& h) {
    return readInto(v, h.*(std::get<I>(fields).member));
  }...};
}

// `from_json(parsed text, h)` of a record whose keys are `fields`.
template <class Record, const auto& fields>
bool readRecord(std::string_view text, Record& h) {
  static constexpr auto kKeys = keysOf(fields);
  static constexpr auto kReaders =
      readersOf<Record, fields>(std::make_index_sequence<kKeys.size()>());
  static_assert(kKeys.size() <= 64);
  h = Record{};
  uint64_t seen = 0;  // bit i: the field i was read
  size_t next = 0;    // the field after the one read last: writers keep the declared order
  bool raises = false;
  const bool plain = ScanPlainObject(text, [&](std::string_view key, const PlainValue& v) {
    size_t at = next < kKeys.size() && kKeys[next] == key ? next : kKeys.size();
    for (size_t i = 0; at == kKeys.size() && i < kKeys.size(); ++i) {
      if (kKeys[i] == key) at = i;
    }
    if (at == kKeys.size()) return true;  // a key the record lacks
    next = at + 1;
    const uint64_t bit = uint64_t{1} << at;
    if (seen & bit) return false;  // the parser keeps the last value of a repeated key
    seen |= bit;
    if (!kReaders[at](v, h)) raises = true;
    return true;
  });
  if (plain) return !raises;
  h = Record{};
  try {
    from_json(nlohmann::json::parse(text), h);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool ReadPropsText(std::string_view text, a1Heartbeats& h) {
  return readRecord<a1Heartbeats, kA1Props>(text, h);
}
bool ReadPropsText(std::string_view text, a2Heartbeats& h) {
  return readRecord<a2Heartbeats, kA2Props>(text, h);
}

}  // namespace orvo::model
