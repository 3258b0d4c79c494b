#pragma once
// The `logging` section of the configuration file.

#include <cstdint>
#include <string>

namespace orvo::logger {

struct LogConfig {
  std::string path;   // log directory; empty: entries go to standard error
  int64_t split = 0;  // rotation size in bytes; not positive: 10 MiB
  int64_t keep = 0;   // generations kept (live file + keep-1 archives); not positive: 10
  bool debug = false; // enables Dbg entries
  uint8_t trace = 0;  // call-stack attribute: 0 none, 1 nearest caller, 2 all (above 2 counts as 2)
};

}  // namespace orvo::logger
