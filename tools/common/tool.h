#pragma once
// The start and end that the small tools share: a failure ends the tool with its message and
// usage on standard error and status 2; services run until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <exception>

namespace orvo::tools {

// Runs `run`; a raised failure is printed as "<name>: <what>" followed by `usage`.
inline int Main(const char* name, const char* usage, int (*run)(int, char**), int argc,
                char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n%s", name, e.what(), usage);
    return 2;
  }
}

// SIGINT and SIGTERM, blocked for this thread and every thread it starts afterwards, so that
// only a deliberate wait (sigwait, sigtimedwait) takes them. Call it before any service starts.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Waits for SIGINT or SIGTERM blocked by BlockStopSignals.
inline void WaitForStop(const sigset_t& stop) {
  int signal = 0;
  sigwait(&stop, &signal);
}

}  // namespace orvo::tools
