#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::metrics {

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The boot time from /proc/stat ("btime <seconds>"), 0 when missing.
double bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

std::optional<ProcessFigures> ReadProcess() {
  // /proc/self/stat: "pid (comm) state ppid ...", comm may hold blanks and parentheses, so
  // the fields are counted from the last ')'. Field numbers as in proc(5).
  const std::string stat = readFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
  constexpr size_t kFirst = 3;  // the field "state"
  auto field = [&](size_t n) { return std::stod(fields.at(n - kFirst)); };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcessFigures p;
  try {
    p.cpu_seconds = (field(14) + field(15)) / ticks;  // utime, stime
    p.start_time_seconds = bootTime() + field(22) / ticks;
    p.virtual_bytes = static_cast<uint64_t>(field(23));
    p.resident_bytes = static_cast<uint64_t>(field(24) * page);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++p.open_fds;
  }
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = limit.rlim_cur;
  return p;
}

}  // namespace orvo::metrics
