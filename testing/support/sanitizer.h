#pragma once

// Whether this build runs under a sanitizer (ASan or TSan). Its runtime intercepts library calls
// (their frames show in call stacks), the sanitizer builds use clang's debug information, and
// resident memory grows by the runtime's shadow and quarantine: tests that check those say so.

namespace orvo::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace orvo::testing
