#pragma once
// Runs the orvo binary (or any program) as a child process for tests: with a configuration
// file written into a fresh temporary folder, capturing standard output and error.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::testing {

// Path of the orvo binary built alongside the tests.
std::string OrvoBinary();

// A fresh temporary folder, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `text` to `name` inside the folder and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs `argv` to completion (killed after `timeout`) and returns what it printed.
RunResult RunProgram(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the browser script `script` (a path below the source tree, "e2e/web/alerts.mjs") under
// node, killed after `timeout`, with what e2e/web/browser.mjs reads set: ORVO_WEB (the source
// tree's web folder), CHROMIUM (kept when set, else /usr/bin/chromium), ORVO_SHOTS when `shots`
// is given (that folder, emptied first) and every entry of `env`. What it printed is written to
// standard output as well.
RunResult RunBrowser(const std::string& script,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::milliseconds timeout, const std::string& shots = {});

// A running child process. A thread of its own reads standard output and error as they come
// and notices the exit, so a child that writes much while the test looks elsewhere (at a
// database, say) never blocks on a full pipe. Methods may be called from any thread.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output contains `text`; false when the process ended or the time ran
  // out first.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end on its own; returns its status or -1 on timeout. Once it
  // ended, what it wrote last is read in (for at most a second more while a process it left
  // behind holds its output open).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Ends the process with SIGTERM (SIGKILL when it lingers) and returns its status.
  int Kill();
  bool Running();
  std::string Out();
  std::string Err();
  int pid() const { return pid_; }

 private:
  // The reader's loop: reads both pipes (closed at their end) and reaps the process.
  void read(const std::stop_token& stop, int out_fd, int err_fd);

  int pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled on new output, the end of a stream and the exit
  int status_ = -1;             // guarded by mu_: exit status, or 128 + signal
  bool done_ = false;           // guarded by mu_: the process ended
  int open_streams_ = 2;        // guarded by mu_: streams not yet at their end
  std::string out_, err_;       // guarded by mu_
  std::jthread reader_;         // last: reads the two pipes until both end or it is stopped
};

// A TCP port that was free a moment ago, on every address, below the kernel's default range of
// ephemeral ports.
int FreePort();

}  // namespace orvo::testing
