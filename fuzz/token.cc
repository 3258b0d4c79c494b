// Own access tokens: a made token opens to its payload and expiry, any change to its bytes is
// refused, and a text that was not made under the key never opens.

#include "users/token.h"

#include <chrono>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "fuzz.h"

using orvo::users::Clock;
using orvo::users::Token;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Token kAes128("0123456789abcdef");
  static const Token kAes256("0123456789abcdef0123456789abcdef");
  orvo::fuzz::Fields in(data, size);
  const uint8_t choice = in.Choice();
  const Token& token = choice & 1 ? kAes256 : kAes128;
  const Token& other = choice & 1 ? kAes128 : kAes256;

  // Any text: refused unless it is a token made here (which random text never is).
  const std::string_view text = in.Next();
  const orvo::users::TokenCheck check = token.Inspect(text);
  FUZZ_CHECK(!check);
  FUZZ_CHECK(check.error.starts_with("corrupted token: ") ||
             check.error == "token empty or too short");

  // A token for the payload and expiry of the next field.
  const std::string_view fields = in.Next();
  uint64_t payload = 0;
  int64_t seconds = 0;
  std::memcpy(&payload, fields.data(), std::min<size_t>(fields.size(), 8));
  if (fields.size() > 8)
    std::memcpy(&seconds, fields.data() + 8, std::min<size_t>(fields.size() - 8, 8));
  seconds %= int64_t{1} << 33;  // Clock holds some 292 years either side of 1970
  const Clock::time_point expiry{std::chrono::seconds(seconds)};
  const std::string made = token.New(payload, expiry);
  FUZZ_CHECK(made.size() == 59);
  const orvo::users::TokenCheck opened = token.Verify(made, expiry);
  FUZZ_CHECK(opened && opened.payload == payload && opened.expiry == expiry);
  FUZZ_CHECK(token.Verify(made, expiry + std::chrono::seconds(1)).error == "expired token");
  FUZZ_CHECK(!other.Inspect(made));

  // Tampered: every (position, character) pair of the last field replaces one character. A
  // change of the token's bytes is refused; a change of the unused low bits of the last
  // character leaves the bytes and so the token as it was.
  const std::string_view changes = in.Next();
  std::string tampered = made;
  for (size_t i = 0; i + 1 < changes.size(); i += 2)
    tampered[static_cast<uint8_t>(changes[i]) % tampered.size()] = changes[i + 1];
  std::vector<uint8_t> bytes,
      original = orvo::DecodeBase64(made, orvo::Base64Alphabet::kUrl, false);
  try {
    bytes = orvo::DecodeBase64(tampered, orvo::Base64Alphabet::kUrl, false);
  } catch (const std::exception&) {
  }
  const bool same = bytes == original;
  FUZZ_CHECK(static_cast<bool>(token.Inspect(tampered)) == same);
  return 0;
}
