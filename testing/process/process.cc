#include "testing/process/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace orvo::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string OrvoBinary() {
  if (const char* p = std::getenv("ORVO_BINARY"); p && *p) return p;
  return ORVO_BINARY_PATH;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

Process::Process(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Nothing else of this process reaches the program: a socket of an in-process server that
    // the child held open would outlive the server's close, and its peer would keep sending
    // into it.
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  reader_ = std::jthread([this, o = out[0], e = err[0]](std::stop_token st) { read(st, o, e); });
}

Process::~Process() { Kill(); }  // then the reader is stopped and joined

void Process::read(const std::stop_token& stop, int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  char buf[65536];
  bool ended = false;
  while (!stop.stop_requested() && !ended) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};  // poll passes over a closed (-1) fd
    ::poll(p, 2, 20);  // bounded, so that the exit and a stop are seen without output
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, r);
      } else if (r == 0 || errno != EINTR) {  // end of stream
        close(fds[i]);
        fds[i] = -1;
        --open_streams_;
      }
    }
    int st = 0;
    if (!done_ && waitpid(pid_, &st, WNOHANG) == pid_) {  // reaped under mu_: see Kill
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ended = done_ && open_streams_ == 0;
    cv_.notify_all();
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

bool Process::Running() {
  std::lock_guard lock(mu_);
  return !done_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || (done_ && open_streams_ == 0);
  });
  return out_.find(text) != std::string::npos;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return -1;
  cv_.wait_for(lock, std::chrono::seconds(1), [&] { return open_streams_ == 0; });
  return status_;
}

int Process::Kill() {
  if (pid_ <= 0) return -1;
  auto signal = [&](int sig) {
    std::lock_guard lock(mu_);  // the reader reaps under mu_, so pid_ is still this process
    if (!done_) ::kill(pid_, sig);
  };
  signal(SIGTERM);
  if (Wait(std::chrono::seconds(5)) < 0) {
    signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::lock_guard lock(mu_);
  return status_;
}

std::string Process::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Process p(argv);
  RunResult r;
  r.status = p.Wait(timeout);
  if (r.status < 0) r.status = p.Kill();
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

RunResult RunBrowser(const std::string& script,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::milliseconds timeout, const std::string& shots) {
  const char* chromium = std::getenv("CHROMIUM");
  setenv("CHROMIUM", chromium && *chromium ? chromium : "/usr/bin/chromium", 1);
  setenv("ORVO_WEB", ORVO_SOURCE_DIR "/web", 1);
  if (!shots.empty()) {
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
    setenv("ORVO_SHOTS", shots.c_str(), 1);
  }
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  RunResult run = RunProgram({"/usr/bin/env", "node", ORVO_SOURCE_DIR "/" + script}, timeout);
  std::cout << run.out << run.err;
  return run;
}

int FreePort() {
  // Drawn below the kernel's ephemeral ports (32768 up by default): the kernel gives those to
  // outgoing connections, and one may take the port between this check and the bind of the
  // program under test. Also below the cluster test's fixed ports (23346 up).
  constexpr int kLow = 10000, kHigh = 19999;
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = std::uniform_int_distribution<int>(kLow, kHigh)(pick);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address, as a server binds it
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (free) return port;
  }
  throw std::runtime_error("no free TCP port between 10000 and 19999");
}

}  // namespace orvo::testing
