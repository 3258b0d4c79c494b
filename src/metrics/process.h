#pragma once
// Figures of the running process from /proc (Linux), for the metrics page.

#include <cstdint>
#include <optional>

namespace orvo::metrics {

struct ProcessFigures {
  double cpu_seconds = 0;         // user and system CPU time
  double start_time_seconds = 0;  // since the Unix epoch
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;  // the soft limit
};

// Nothing when /proc cannot be read.
std::optional<ProcessFigures> ReadProcess();

}  // namespace orvo::metrics
