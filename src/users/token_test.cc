/*
 * Checks tokens from the outside: what is sealed comes back intact, expiry works on whole seconds,
 * and altered, cut or foreign texts are refused with the exact error. Most tests seal with one
 * Token and open with the same one; the last checks of the refusal test use separate objects to
 * show that only the key matters.
 */
#include "users/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/raised.h"

namespace orvo::users {
namespace {

using orvo::testing::Raised;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Each seed is 16 bytes, so one alone gives AES-128 and the two joined give the 32 bytes for
// AES-256.
const std::string kSeedA = "0123456789abcdef";
const std::string kSeedB = "fedcba9876543210";

TEST(Token, RoundTrip) {
  Token tokens(kSeedA);
  auto expiry = Clock::now() + 1h;
  std::string text = tokens.New(13800000001, expiry);
  EXPECT_EQ(text.size(), 59u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(tokens.New(13800000001, expiry), text);  // a fresh nonce every time

  TokenCheck check = tokens.Verify(text);
  EXPECT_TRUE(check) << check.error;
  EXPECT_EQ(check.payload, 13800000001u);
  // The sealed expiry has lost its fraction of a second, so it is compared with the floored value.
  EXPECT_EQ(check.expiry, std::chrono::floor<std::chrono::seconds>(expiry));

  // Every payload bit survives; a 32-byte seed makes an AES-256 key.
  Token wide(kSeedA + kSeedB);
  check = wide.Verify(wide.New(UINT64_MAX, expiry));
  EXPECT_TRUE(check) << check.error;
  EXPECT_EQ(check.payload, UINT64_MAX);
}

TEST(Token, ExpiresAtTheWholeSecond) {
  Token tokens;
  Clock::time_point second{std::chrono::seconds(1'700'000'000)};
  // The 700 ms are dropped when sealing, so the token is good at the second itself and expired 1
  // ms later, although 700 ms were asked for.
  std::string text = tokens.New(42, second + 700ms);
  EXPECT_TRUE(tokens.Verify(text, second));
  TokenCheck late = tokens.Verify(text, second + 1ms);
  EXPECT_EQ(late.error, "expired token");
  EXPECT_EQ(late.payload, 42u);       // still given
  EXPECT_TRUE(tokens.Inspect(text));  // the clock is not Inspect's business

  // Expiries before 1970 round down too.
  Clock::time_point before{-1500ms};
  // -1.5 s must give -2 s; truncation would give -1 s. It also shows that a negative count
  // survives being stored as unsigned.
  EXPECT_EQ(tokens.Inspect(tokens.New(1, before)).expiry, Clock::time_point{-2s});
}

TEST(Token, RefusesWhatItDidNotSeal) {
  Token tokens(kSeedA);
  std::string good = tokens.New(7, Clock::now() + 1h);
  std::string tampered = good;
  // The first 16 characters hold the 12-byte nonce, so character 20 falls in the sealed data.
  // Choosing between two letters makes sure the text really changes.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';

  const std::string kAuth = "corrupted token: cipher: message authentication failed";
  // The first 40 characters decode to 30 bytes and the text with "AAAA" added to 47, both past the
  // nonce but not the required 44. The "+" belongs to the standard base64 alphabet, not the
  // URL-safe one, and "=" is padding, so these two fail in decoding, with the position named.
  struct Case {
    std::string text, error;
  } cases[] = {
      {tampered, kAuth},
      {good.substr(0, 40), kAuth},  // decodes, but is no whole token
      {good + "AAAA", kAuth},
      {"", "token empty or too short"},
      {"AAAAAAAAAAAAAAA", "token empty or too short"},  // 11 bytes
      {good.substr(0, 30) + "+" + good.substr(31),
       "corrupted token: illegal base64 data at input byte 30"},
      {good + "=", "corrupted token: illegal base64 data at input byte 59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TokenCheck check = tokens.Verify(c.text);
    EXPECT_EQ(check.error, c.error);
    // A refused token leaves the payload at its default, so no unauthenticated data leaks out.
    EXPECT_EQ(check.payload, 0u);
  }

  // Another seed opens nothing sealed under the first; the first seed opens it again.
  EXPECT_EQ(Token(kSeedB).Inspect(good).error, kAuth);
  // A different object with the same seed opens the token, as a restarted process would.
  EXPECT_TRUE(Token(kSeedA).Inspect(good));
  EXPECT_EQ(Token("").Inspect(good).error, kAuth);  // a fresh random key
}

TEST(Token, RefusesSeedsOfOtherLengths) {
  // 15 and 33 lie just outside the accepted lengths; 24 would be a valid AES key but is refused as
  // well.
  for (std::string seed : {std::string(24, 'x'), std::string(15, 'x'), std::string(33, 'x')}) {
    EXPECT_EQ(Raised([&] { Token tokens(seed); }), "length of seed must be 16 or 32 bytes");
  }
}

}  // namespace
}  // namespace orvo::users
