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

}  // namespace orvo::testing
