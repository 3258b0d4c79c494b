#pragma once
// Local calendar days. Days are the process's local days (TZ), never derived from UTC
// arithmetic: a day is an eight-digit text YYYYMMDD.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace orvo {

// Milliseconds since the Unix epoch, now.
int64_t NowMs();

// The local broken-down time of `seconds` since the epoch.
std::tm LocalTm(int64_t seconds);

// YYYYMMDD of the local day that `ms` (milliseconds since the epoch) falls on.
std::string DayText(int64_t ms);

// "YYYY-MM-DD HH:MM:SS" of `ms` (milliseconds since the epoch) in local time.
std::string LocalDateTime(int64_t ms);

// Seconds since the epoch of local midnight of the day `seconds` falls on.
int64_t LocalMidnight(int64_t seconds);

// Seconds since the epoch of local midnight of the day YYYYMMDD; raises on a malformed text.
int64_t DayStart(std::string_view day);

// The local broken-down time of `t` and the nanoseconds past its second.
struct LocalNanos {
  std::tm tm{};
  int64_t nanos = 0;
};
LocalNanos LocalTimeOf(std::chrono::system_clock::time_point t);

// The zone offset of `tm`: "Z" for UTC, otherwise "+0800" (or "+08:00" with `colon`).
std::string ZoneText(const std::tm& tm, bool colon);

// `t` in RFC 3339 local time: "2026-12-24T08:00:00+08:00", with the fraction of a second it
// needs (".5", ".123456789"; none when whole), "Z" for UTC.
std::string Rfc3339(std::chrono::system_clock::time_point t);

}  // namespace orvo
