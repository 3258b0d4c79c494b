#pragma once
// Runs the orvo binary (or any program) as a child process for tests: with a configuration
// file written into a fresh temporary folder, capturing standard output and error.

#include <chrono>
#include <string>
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

// A running child process whose output is collected in the background.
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
  // Waits for the process to end on its own; returns its status or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Ends the process with SIGTERM (SIGKILL when it lingers) and returns its status.
  int Kill();
  bool Running();
  std::string Out();
  std::string Err();
  int pid() const { return pid_; }

 private:
  void pump(int ms);

  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int status_ = -1;
  bool done_ = false;
  std::string out_, err_;
};

// A TCP port on loopback that was free a moment ago.
int FreePort();

}  // namespace orvo::testing
