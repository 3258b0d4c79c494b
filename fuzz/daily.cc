// `Daily`: every 24-byte form decodes and encodes back bit for bit, its base64 text reads back
// as the same day, and a decoded day keeps taking readings and still round-trips.

#include "model/daily.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "fuzz.h"

using orvo::model::Daily;

namespace {

// Encodes, decodes and encodes again: both forms equal.
void CheckRoundTrip(const Daily& d) {
  const auto bytes = d.Encode();
  Daily back;
  FUZZ_CHECK(back.Decode(bytes) == nullptr);
  FUZZ_CHECK(back.Encode() == bytes);
  auto [parsed, err] = orvo::model::parseDaily(nlohmann::json(d.Base64()));
  FUZZ_CHECK(err == nullptr);
  FUZZ_CHECK(parsed.Encode() == bytes);
  for (int decimals = -1; decimals <= 10; ++decimals) {
    d.High(decimals), d.Low(decimals), d.Close(decimals);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Daily d;
  std::exception_ptr err = d.Decode(in);
  if (size < Daily::kEncodedSize) {
    FUZZ_CHECK(err != nullptr && d.Empty());
  } else {
    FUZZ_CHECK(err == nullptr);
    const auto bytes = d.Encode();
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), data));
    CheckRoundTrip(d);
    // Readings after the 24 bytes: (time, value) pairs folded into the decoded day.
    for (size_t at = Daily::kEncodedSize; at + 12 <= size; at += 12) {
      int64_t t;
      float x;
      std::memcpy(&t, data + at, 8);
      std::memcpy(&x, data + at + 8, 4);
      if (d.Add(t, x) == nullptr) FUZZ_CHECK(d.close().time == t);
    }
    CheckRoundTrip(d);
  }
  // The input as a stored text: accepted only as base64 of at least 24 bytes; a text of
  // exactly 32 characters is the day's own text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto [parsed, perr] = orvo::model::parseDaily(nlohmann::json(text));
  if (perr == nullptr && size == 32) FUZZ_CHECK(parsed.Base64() == text);
  return 0;
}
