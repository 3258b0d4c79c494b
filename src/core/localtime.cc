#include "core/localtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/failure.h"
#include "core/format.h"

namespace orvo {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::tm LocalTm(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string DayText(int64_t ms) {
  // Rounds down, not toward zero: -1 ms becomes second -1, so a time just before the epoch keeps
  // its own day.
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  std::tm tm = LocalTm(secs);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string LocalDateTime(int64_t ms) {
  std::tm tm = LocalTm(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int64_t LocalMidnight(int64_t seconds) {
  std::tm tm = LocalTm(seconds);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out daylight saving for midnight itself, whose offset can differ from that of
  // `seconds` on a changeover day.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t DayStart(std::string_view day) {
  int y = 0, m = 0, d = 0;
  bool ok = day.size() == 8;
  // sscanf alone would accept blanks and signs inside the fields, so every character must be a
  // digit first.
  for (char c : day) ok = ok && c >= '0' && c <= '9';
  if (ok) ok = std::sscanf(std::string(day).c_str(), "%4d%2d%2d", &y, &m, &d) == 3;
  if (!ok || m < 1 || m > 12 || d < 1 || d > 31) Raisef("invalid day '%s'", day);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

LocalNanos LocalTimeOf(std::chrono::system_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) frac += 1000000000, --secs;
  return {LocalTm(secs), frac};
}

std::string ZoneText(const std::tm& tm, bool colon) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off) / 60;
  return Sprintf(colon ? "%c%02d:%02d" : "%c%02d%02d", sign, off / 60, off % 60);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const LocalNanos lt = LocalTimeOf(t);
  char buf[32];
  std::string out(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm));
  if (lt.nanos != 0) {
    std::string frac = Sprintf(".%09d", lt.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  return out + ZoneText(lt.tm, true);
}

}  // namespace orvo
