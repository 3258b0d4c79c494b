// Base64 in both alphabets, with and without padding: every byte string survives encoding and
// decoding, and a text is either decoded or refused with the offending byte's position.

#include "core/base64.h"

#include <string>
#include <string_view>

#include "core/failure.h"
#include "fuzz.h"

using orvo::Base64Alphabet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto alphabet = (data[0] & 1) ? Base64Alphabet::kUrl : Base64Alphabet::kStd;
  const bool pad = data[0] & 2;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // The rest as bytes: encoded, then decoded back to the same bytes.
  const std::string text = orvo::EncodeBase64(rest, alphabet, pad);
  FUZZ_CHECK(!pad || text.size() % 4 == 0);
  const std::vector<uint8_t> back = orvo::DecodeBase64(text, alphabet, pad);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(back.data()), back.size()) == rest);

  // The rest as text: decoded bytes encode to a text of the same length that decodes to them
  // again; a refusal names a byte inside the text.
  try {
    const std::vector<uint8_t> bytes = orvo::DecodeBase64(rest, alphabet, pad);
    const std::string again = orvo::EncodeBase64(bytes, alphabet, pad);
    FUZZ_CHECK(again.size() == rest.size());
    FUZZ_CHECK(orvo::DecodeBase64(again, alphabet, pad) == bytes);
  } catch (const orvo::Error& e) {
    const std::string_view what = e.what();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    FUZZ_CHECK(what.starts_with(kPrefix));
    const size_t at = std::stoul(std::string(what.substr(kPrefix.size())));
    FUZZ_CHECK(at <= rest.size());
  }
  return 0;
}
