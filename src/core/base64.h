#pragma once
// Base64 in the standard and the URL-safe alphabet, with or without padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

enum class Base64Alphabet { kStd, kUrl };

std::string EncodeBase64(std::span<const uint8_t> in,
                         Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true);
inline std::string EncodeBase64(std::string_view in, Base64Alphabet alphabet = Base64Alphabet::kStd,
                                bool pad = true) {
  return EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()), alphabet,
                      pad);
}

// Decodes `in`; with `pad` the text must be padded to a multiple of four, without it no "="
// may appear. Raises "illegal base64 data at input byte N" naming the first offending
// character.
std::vector<uint8_t> DecodeBase64(std::string_view in,
                                  Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true);

}  // namespace orvo
