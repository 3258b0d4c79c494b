#include "users/token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/failure.h"

namespace orvo::users {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kPlainSize = 16;
constexpr const char* kOpenFailed = "cipher: message authentication failed";

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) Raise("crypto/rand: no random bytes");
}

const EVP_CIPHER* cipherFor(size_t key_size) {
  return key_size == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

CipherCtx newContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) Raise("crypto/cipher: out of memory");
  return ctx;
}

void putBigEndian(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

uint64_t getBigEndian(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | in[i];
  return v;
}

}  // namespace

Token::Token(std::string_view seed) {
  if (seed.empty()) {
    key_.resize(16);
    randomBytes(key_.data(), key_.size());
  } else if (seed.size() == 16 || seed.size() == 32) {
    key_.assign(seed.begin(), seed.end());
  } else {
    Raise("length of seed must be 16 or 32 bytes");
  }
}

std::string Token::New(uint64_t payload, Clock::time_point expiry) const {
  uint8_t plain[kPlainSize];
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count();
  putBigEndian(plain, static_cast<uint64_t>(seconds));
  putBigEndian(plain + 8, payload);

  uint8_t out[kNonceSize + kPlainSize + kTagSize];
  randomBytes(out, kNonceSize);
  CipherCtx ctx = newContext();
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipherFor(key_.size()), nullptr, key_.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n, plain, kPlainSize) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + kPlainSize) != 1)
    Raise("crypto/cipher: sealing failed");
  return EncodeBase64(out, Base64Alphabet::kUrl, false);
}

TokenCheck Token::Inspect(std::string_view text) const {
  TokenCheck check;
  std::vector<uint8_t> raw;
  try {
    raw = DecodeBase64(text, Base64Alphabet::kUrl, false);
  } catch (const std::exception& e) {
    check.error = std::string("corrupted token: ") + e.what();
    return check;
  }
  if (raw.size() < kNonceSize) {
    check.error = "token empty or too short";
    return check;
  }
  // Only a token of exactly one sealed plaintext and its tag can be ours.
  if (raw.size() != kNonceSize + kPlainSize + kTagSize) {
    check.error = std::string("corrupted token: ") + kOpenFailed;
    return check;
  }
  const uint8_t* sealed = raw.data() + kNonceSize;
  uint8_t plain[kPlainSize];
  uint8_t tag[kTagSize];
  std::copy(sealed + kPlainSize, sealed + kPlainSize + kTagSize, tag);
  CipherCtx ctx = newContext();
  int n = 0, tail = 0;
  bool opened = EVP_DecryptInit_ex(ctx.get(), cipherFor(key_.size()), nullptr, key_.data(),
                                   raw.data()) == 1 &&
                EVP_DecryptUpdate(ctx.get(), plain, &n, sealed, kPlainSize) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
                EVP_DecryptFinal_ex(ctx.get(), plain + n, &tail) == 1;
  if (!opened) {
    check.error = std::string("corrupted token: ") + kOpenFailed;
    return check;
  }
  check.expiry = Clock::time_point(std::chrono::seconds(static_cast<int64_t>(getBigEndian(plain))));
  check.payload = getBigEndian(plain + 8);
  return check;
}

TokenCheck Token::Verify(std::string_view text, Clock::time_point now) const {
  TokenCheck check = Inspect(text);
  if (check && now > check.expiry) check.error = "expired token";
  return check;
}

}  // namespace orvo::users
