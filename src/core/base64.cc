/*
 * Converts bytes to base64 text and back by shifting them through a small bit group, with the
 * alphabet and the '=' padding chosen by the caller; malformed input raises with the offset where
 * it was noticed.
 */
#include "core/base64.h"

#include "core/failure.h"

namespace orvo {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

[[noreturn]] void illegal(size_t at) {
  Raisef("illegal base64 data at input byte %d", static_cast<int64_t>(at));
}
}  // namespace

std::string EncodeBase64(std::span<const uint8_t> in, Base64Alphabet alphabet, bool pad) {
  const char* a = alphabet == Base64Alphabet::kStd ? kStd : kUrl;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t group = uint32_t{in[i]} << 16;
    if (n > 1) group |= uint32_t{in[i + 1]} << 8;
    if (n > 2) group |= in[i + 2];
    // n bytes give n + 1 letters: the single byte 0x4D makes the group 0x4D0000, whose top two
    // sixes are 19 and 16, so "TQ".
    for (size_t k = 0; k <= n; ++k) out += a[(group >> (18 - 6 * k)) & 63];
    if (pad)
      for (size_t k = n; k < 3; ++k) out += '=';
  }
  return out;
}

std::vector<uint8_t> DecodeBase64(std::string_view in, Base64Alphabet alphabet, bool pad) {
  const char* a = alphabet == Base64Alphabet::kStd ? kStd : kUrl;
  size_t body = in.size();
  if (pad) {
    if (in.size() % 4 != 0) illegal(in.size() - in.size() % 4);
    while (body > 0 && in.size() - body < 2 && in[body - 1] == '=') --body;
  }
  std::vector<uint8_t> out;
  out.reserve(body * 3 / 4);
  uint32_t group = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const char* p = std::char_traits<char>::find(a, 64, in[i]);
    if (p == nullptr) illegal(i);
    group = (group << 6) | static_cast<uint32_t>(p - a);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(group >> bits));
      // Keeps just the bits not yet written, so the group cannot outgrow 32 bits.
      group &= (1u << bits) - 1;
    }
  }
  // One letter left over carries six bits, too few for a byte.
  if (body % 4 == 1) illegal(body - 1);
  if (pad && body != in.size() && (body % 4) + (in.size() - body) != 4) illegal(body);
  return out;
}

}  // namespace orvo
