#include "testing/process/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::pump(int ms) {
  int* fd[2] = {&out_fd_, &err_fd_};
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = (out_fd_ < 0 && err_fd_ < 0) ? (ms > 0 ? (usleep(ms * 1000), 0) : 0) : poll(fds, 2, ms);
  if (n > 0) {
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, r);
      } else {
        close(*fd[i]);  // end of stream
        *fd[i] = -1;
      }
    }
  }
  if (!done_) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
}

bool Process::Running() {
  pump(0);
  return !done_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (out_.find(text) != std::string::npos) return true;
    if (done_) {
      pump(50);  // drain what is left
      return out_.find(text) != std::string::npos;
    }
    pump(50);
  }
  return out_.find(text) != std::string::npos;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!done_ && Clock::now() < end) pump(50);
  if (!done_) return -1;
  for (int i = 0; i < 4; ++i) pump(10);  // read what is still in the pipes
  return status_;
}

int Process::Kill() {
  if (pid_ <= 0) return status_;
  if (!done_) {
    kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(5)) < 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  return status_;
}

std::string Process::Out() {
  pump(0);
  return out_;
}

std::string Process::Err() {
  pump(0);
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

int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

}  // namespace orvo::testing
