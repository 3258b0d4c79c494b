/*
 * Runs a private mariadbd as a child process and can crash and restart it on one data folder. The
 * constructor prepares the folder and init file once; each start then goes through startLocked,
 * which launches the process and pings it until it answers. mu_ guards the process handle and
 * stays held for a whole start or stop, so Running() and kills() wait for one under way. DSN, Yaml
 * and LogTail take no lock, which lets startLocked call them while holding it. RandomRestarts
 * calls Kill and Start from its own thread.
 */
#include "testing/mariadb/private_mariadb.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/failure.h"
#include "core/format.h"
#include "core/task.h"

namespace orvo::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// True when the server at `dsn` answers a ping.
bool answers(const storage::DSN& dsn) {
  // A refused connection and a failed ping both count as "not up yet", so the start loop can
  // simply ask again.
  try {
    storage::MustConnect(dsn)->Ping();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The server runs as the user running the test (mariadbd refuses root without being told).
std::string userOption() {
  // The effective user counts, as the child's file access depends on it; a uid without a passwd
  // entry falls back to root.
  const passwd* pw = ::getpwuid(::geteuid());
  return std::string("--user=") + (pw ? pw->pw_name : "root");
}

}  // namespace

PrivateMariaDB::PrivateMariaDB(milliseconds start_timeout)
    : start_timeout_(start_timeout), port_(FreePort()) {
  // Temporary files stay in the server's own folder: servers that share /tmp get in each
  // other's way (a bootstrap once lost a temporary table of its own there).
  std::filesystem::create_directory(dir_.path() + "/tmp");
  // The system tables must exist before the first start. The start timeout bounds this step
  // separately, so construction can take up to twice that long.
  RunResult r =
      RunProgram({"/usr/bin/mariadb-install-db", "--no-defaults", userOption(),
                  "--datadir=" + dir_.path() + "/data", "--tmpdir=" + dir_.path() + "/tmp",
                  "--auth-root-authentication-method=normal", "--skip-test-db"},
                 start_timeout_);
  if (r.status != 0) {
    Raisef("private MariaDB: mariadb-install-db failed with status %d: %s%s", r.status, r.out,
           r.err);
  }
  // Root over TCP from loopback, created at every start (the statements are idempotent).
  dir_.Write("init.sql",
             "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';\n"
             "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n");
  Start();
}

PrivateMariaDB::~PrivateMariaDB() {
  std::lock_guard lock(mu_);
  // This kill is not counted in kills_. The process must be gone before dir_, destroyed after this
  // body, removes the files it has open.
  if (server_) ::kill(server_->pid(), SIGKILL);
  server_.reset();  // reaps it
}

void PrivateMariaDB::Start() {
  std::lock_guard lock(mu_);
  // A server that exited by itself leaves server_ set but not running, so it is started anew here.
  if (server_ && server_->Running()) return;
  startLocked();
}

void PrivateMariaDB::startLocked() {
  const std::string& d = dir_.path();
  std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   userOption(),
                                   "--datadir=" + d + "/data",
                                   "--tmpdir=" + d + "/tmp",
                                   "--socket=" + d + "/mysqld.sock",
                                   "--pid-file=" + d + "/mysqld.pid",
                                   "--log-error=" + d + "/mysqld.log",
                                   "--init-file=" + d + "/init.sql",
                                   Sprintf("--port=%d", port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--character-set-server=utf8mb4",
                                   "--collation-server=utf8mb4_general_ci",
                                   "--max-connections=500",
                                   "--innodb-buffer-pool-size=64M",
                                   "--innodb-log-file-size=16M",
                                   "--skip-log-bin"};
  server_ = std::make_unique<Process>(argv);
  const auto deadline = Clock::now() + start_timeout_;
  // The exit check comes before the deadline, so a server that dies at once is reported with its
  // status instead of after the full timeout.
  while (!answers(DSN())) {
    if (!server_->Running()) {
      Raisef("private MariaDB on port %d exited with status %d before it answered; its log:\n%s",
             port_, server_->Wait(milliseconds(0)), LogTail());
    }
    if (Clock::now() >= deadline) {
      Raisef("private MariaDB on port %d did not answer within %d ms; its log:\n%s", port_,
             static_cast<int64_t>(start_timeout_.count()), LogTail());
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

void PrivateMariaDB::Kill() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  // A server that had already died is still reaped below, but does not count as a kill.
  if (server_->Running()) {
    ::kill(server_->pid(), SIGKILL);
    ++kills_;
  }
  // SIGKILL takes effect asynchronously; waiting lets the old process give up the port and data
  // files before the next Start.
  server_->Wait(start_timeout_);
  server_.reset();
}

void PrivateMariaDB::Stop() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  ::kill(server_->pid(), SIGTERM);
  // A negative result means the wait timed out. server_ then stays set, so the destructor can
  // still kill the process.
  if (server_->Wait(start_timeout_) < 0) {
    Raisef("private MariaDB on port %d did not shut down within %d ms; its log:\n%s", port_,
           static_cast<int64_t>(start_timeout_.count()), LogTail());
  }
  server_.reset();
}

bool PrivateMariaDB::Running() {
  std::lock_guard lock(mu_);
  return server_ && server_->Running();
}

int PrivateMariaDB::kills() const {
  std::lock_guard lock(mu_);
  return kills_;
}

storage::DSN PrivateMariaDB::DSN(const std::string& name) const {
  storage::DSN d;
  d.host = "127.0.0.1";
  d.port = port_;
  d.user = "root";
  d.name = name;
  return d;
}

std::string PrivateMariaDB::Yaml(const std::string& name) const {
  return Sprintf("{host: 127.0.0.1, port: %d, user: root, name: %s}", port_, name);
}

std::string PrivateMariaDB::LogTail(int lines) const {
  std::ifstream in(dir_.path() + "/mysqld.log");
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(line);
    if (static_cast<int>(tail.size()) > lines) tail.pop_front();
  }
  std::string text;
  for (const auto& l : tail) text += l + "\n";
  return text;
}

RandomRestarts::RandomRestarts(PrivateMariaDB& db, Options opts)
    : db_(db), opts_(opts), thread_([this](std::stop_token st) { run(st); }) {}

RandomRestarts::~RandomRestarts() {
  thread_.request_stop();
  thread_.join();
}

int RandomRestarts::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

// A schedule that failed never gets here, so a waiting caller must check failure() as well.
bool RandomRestarts::Done() const { return done() >= opts_.count; }

std::string RandomRestarts::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void RandomRestarts::run(std::stop_token st) {
  std::mt19937 rng(opts_.seed);
  auto pick = [&](milliseconds lo, milliseconds hi) {
    return milliseconds(std::uniform_int_distribution<int64_t>(lo.count(), hi.count())(rng));
  };
  for (int i = 0; i < opts_.count; ++i) {
    // A stop during the gap returns before the kill, with the server untouched.
    if (!SleepFor(st, pick(opts_.min_gap, opts_.max_gap))) return;
    // Taken after the gap, so Hold() waits just for a kill and its restart, not for the idle time
    // before them.
    std::lock_guard cycle(cycle_);
    db_.Kill();
    // The result is ignored on purpose: a stop request shortens the down time but must not skip
    // the start.
    SleepFor(st, pick(milliseconds(0), opts_.max_down));
    try {
      db_.Start();  // also after a stop request: the server is left running
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      failure_ = e.what();
      return;
    }
    std::lock_guard lock(mu_);
    ++done_;
  }
}

}  // namespace orvo::testing
