#pragma once
// A token seed for a test's configuration. Start-up refuses the example seed of the
// documentation and other guessable ones, and a seed written into a test would be one more
// published key, so every test draws its own.

#include <random>
#include <set>
#include <string>

namespace orvo::testing {

// 32 random hexadecimal digits, as `openssl rand -hex 16` prints them; drawn again in the
// rare case (once in 28 million) of fewer than 8 different digits, which start-up refuses.
inline std::string RandomTokenSeed() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string seed;
  while (std::set<char>(seed.begin(), seed.end()).size() < 8) {
    seed.clear();
    for (int i = 0; i < 32; ++i) seed += kHex[random() % 16];
  }
  return seed;
}

// The 16-byte key that `seed` (32 hexadecimal digits) stands for, as start-up installs it: the
// key of users::Token that signs tokens the instance accepts.
inline std::string TokenKey(const std::string& seed) {
  std::string key;
  for (size_t i = 0; i + 1 < seed.size(); i += 2)
    key += static_cast<char>(std::stoi(seed.substr(i, 2), nullptr, 16));
  return key;
}

}  // namespace orvo::testing
