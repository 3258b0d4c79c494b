#pragma once
// The system's own access tokens: opaque texts that carry a 64-bit payload and an expiry,
// sealed with AES-GCM under the process's key.
//
// A token is 44 bytes in unpadded URL-safe base64 (59 characters): a fresh 12-byte nonce,
// then the sealed 16-byte plaintext (expiry in whole Unix seconds, then the payload, both
// big-endian) and its 16-byte tag. Tokens open only under the key that sealed them, so they
// survive a restart exactly when the key (the configured `token_seed`) is unchanged.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::users {

using Clock = std::chrono::system_clock;

// What a token holds, or why it cannot be used.
struct TokenCheck {
  uint64_t payload = 0;
  Clock::time_point expiry;  // whole seconds
  std::string error;         // empty when the token is good
  explicit operator bool() const { return error.empty(); }
};

class Token {
 public:
  // The key comes from `seed`: an empty seed draws a random 16-byte key, a seed of 16 or 32
  // bytes becomes the key itself (AES-128 or AES-256). Any other length raises "length of
  // seed must be 16 or 32 bytes".
  explicit Token(std::string_view seed = {});

  // A new token for `payload` that expires at `expiry` (rounded down to the second).
  std::string New(uint64_t payload, Clock::time_point expiry) const;

  // Opens `text` without looking at the clock. Errors: "corrupted token: <cause>" for text
  // that is not unpadded URL-safe base64 or does not open under the current key, "token
  // empty or too short" for fewer than 12 decoded bytes.
  TokenCheck Inspect(std::string_view text) const;

  // `Inspect`, then "expired token" when `now` is after the expiry (payload and expiry are
  // still given).
  TokenCheck Verify(std::string_view text, Clock::time_point now = Clock::now()) const;

 private:
  std::vector<uint8_t> key_;
};

}  // namespace orvo::users
