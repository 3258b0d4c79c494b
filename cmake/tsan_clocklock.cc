// Built into the TSan build only (ORVO_SANITIZE=thread). libstdc++ takes a std::timed_mutex
// with a timeout (try_lock_for, a unique_lock with a duration) through pthread_mutex_clocklock,
// which the TSan runtime of gcc 12 and clang 14 does not intercept: TSan then misses the lock,
// reports its unlock as one of an unlocked mutex and the data it guards as raced. This
// definition takes the place of the C library's and waits through pthread_mutex_timedlock,
// which TSan intercepts, with the deadline moved onto the real-time clock.

#include <pthread.h>
#include <time.h>

#include <cstdint>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const timespec* deadline) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  constexpr int64_t kNs = 1'000'000'000;
  timespec on_clock{}, real{};
  clock_gettime(clock, &on_clock);
  clock_gettime(CLOCK_REALTIME, &real);
  const int64_t left =
      (deadline->tv_sec - on_clock.tv_sec) * kNs + (deadline->tv_nsec - on_clock.tv_nsec);
  const int64_t at = real.tv_sec * kNs + real.tv_nsec + (left > 0 ? left : 0);
  const timespec real_deadline{static_cast<time_t>(at / kNs), static_cast<long>(at % kNs)};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}
