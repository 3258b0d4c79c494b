#pragma once
// A MariaDB server of one test's own, which the test can kill (SIGKILL) and start again on the
// same data folder, by hand or at seeded-random moments. It runs the Debian packages'
// mariadb-install-db and mariadbd, listens on 127.0.0.1 at a port of its own (the same across
// restarts, so clients configured with it reconnect), keeps its socket, data and log in a
// temporary folder and has a root account without password reachable over TCP from loopback.
//
//   PrivateMariaDB db;                        // initialised and answering
//   std::string yaml = db.Yaml("orvo");       // a configuration's `database` entry
//   db.Kill();  db.Start();                   // a crash and the restart after it
//   RandomRestarts chaos(db, {.seed = 7, .count = 10});
//   ASSERT_TRUE(Eventually([&] { return chaos.Done(); }, 5min, "ten restarts"));
//
// Failures raise: a server that does not answer within the start timeout raises with the end of
// its error log. The destructor kills the server and removes the folder, also when the test
// failed. Threads: every member may be called from any thread (calls are serialised).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/db.h"
#include "testing/process/process.h"

namespace orvo::testing {

class PrivateMariaDB {
 public:
  // Initialises a data folder and starts the server. `start_timeout` bounds every start.
  explicit PrivateMariaDB(std::chrono::milliseconds start_timeout = std::chrono::seconds(60));
  ~PrivateMariaDB();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // Starts the server on its data folder and waits until it answers; nothing when it runs.
  void Start();
  // Kills the server with SIGKILL (a crash: no flush, no clean shutdown) and reaps it; nothing
  // when it does not run.
  void Kill();
  // Stops the server with SIGTERM and waits for its clean shutdown.
  void Stop();
  bool Running();
  // How many times `Kill` ended a running server.
  int kills() const;

  int port() const { return port_; }
  // The server as root, database `name` (none when empty).
  storage::DSN DSN(const std::string& name = {}) const;
  // The same as an entry of a configuration file's `database` section (flow-style YAML).
  std::string Yaml(const std::string& name) const;
  // The last `lines` lines of the server's error log.
  std::string LogTail(int lines = 30) const;

 private:
  void startLocked();  // under mu_

  std::chrono::milliseconds start_timeout_;
  TempDir dir_;
  int port_;
  mutable std::mutex mu_;
  std::unique_ptr<Process> server_;  // guarded by mu_; null when not started
  int kills_ = 0;                    // guarded by mu_
};

// Kills a server and starts it again `count` times from a background thread: before each kill
// it waits a random time between `min_gap` and `max_gap`, and keeps the server down for a random
// time up to `max_down`. The moments come from a generator seeded with `seed`, so a run can be
// repeated. Destroying the object stops the schedule and leaves the server running.
class RandomRestarts {
 public:
  struct Options {
    uint32_t seed = 1;
    int count = 1;
    std::chrono::milliseconds min_gap{500};
    std::chrono::milliseconds max_gap{3000};
    std::chrono::milliseconds max_down{1000};
  };

  RandomRestarts(PrivateMariaDB& db, Options opts);
  ~RandomRestarts();
  RandomRestarts(const RandomRestarts&) = delete;
  RandomRestarts& operator=(const RandomRestarts&) = delete;

  // Restarts done so far (each a kill followed by a start that answered).
  int done() const;
  // True once all `count` restarts are done and the server answers again.
  bool Done() const;
  // The failure that ended the schedule early (a start that did not answer); empty when none.
  std::string failure() const;

  // Keeps the server up while the returned lock lives: waits for a restart under way to end
  // (the server answers again) and holds the next kill back until the lock is released.
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(cycle_); }

 private:
  void run(std::stop_token st);

  PrivateMariaDB& db_;
  Options opts_;
  std::mutex cycle_;  // held by each kill and start, and by Hold()
  mutable std::mutex mu_;
  int done_ = 0;         // guarded by mu_
  std::string failure_;  // guarded by mu_
  std::jthread thread_;  // last: starts after the members above are set
};

}  // namespace orvo::testing
