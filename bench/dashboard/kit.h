#pragma once
// What the dashboard benchmarks share: filling a database through the collector, keeping it
// between runs, serving the dashboard on it with the fast or the plain device path, asking over
// real HTTP, comparing replies and timing them.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dashboard.h"
#include "storage/db.h"
#include "testing/db/test_database.h"
#include "testing/devices/plain_devices.h"
#include "testing/guard/test_guard.h"
#include "testing/http/test_http.h"
#include "testing/platform/platform.h"

namespace orvo::bench {

using Clock = std::chrono::steady_clock;

// Forwards to a pool and counts the statements.
class CountingDB : public storage::Operator {
 public:
  explicit CountingDB(storage::DB pool) : pool_(std::move(pool)) {}
  storage::Rows query(std::string_view sql, std::span<const storage::Value> args) override {
    ++count_;
    return pool_->query(sql, args);
  }
  storage::Result exec(std::string_view sql, std::span<const storage::Value> args) override {
    ++count_;
    return pool_->exec(sql, args);
  }
  int64_t count() const { return count_; }

 private:
  storage::DB pool_;
  std::atomic<int64_t> count_{0};
};

double ms(Clock::duration d);
void flush();

// Fills `pool` with `opts.devices` simulated devices in `networks` networks through the
// collector.
void fill(storage::Pool& pool, orvo::testing::PlatformOptions opts, int networks);

// The data of one run: a fresh database that goes with it, or a kept one (`-keep`).
struct Data {
  std::unique_ptr<orvo::testing::TestDatabase> fresh;
  storage::DB pool;
};

// A fresh database filled by `fill`, once more when that fails: a loaded shared server now and
// then fails a collector statement.
Data fillAgain(const orvo::testing::PlatformOptions& opts, int networks);

// The database `name` on the private server, kept between runs: made with the system's tables
// and filled by `fill` when it does not exist yet (dropped again when that fails); when it does,
// its rows are used as they stand and its tables brought up to date as start-up does.
Data kept(const std::string& name, const std::function<void(storage::Pool&)>& fill);

// `load` measuring against `at`, or against the clock when it is not given.
dashboard::DeviceLoader loader(decltype(orvo::testing::visitDevicesEach)* load,
                               std::optional<status::Clock::time_point> at = {});

// The guard of every dashboard and peer endpoint this benchmark serves: loopback passes, and so
// do its tokens.
const users::Guard& benchGuard();

// The dashboard on `pool`, its requests reading through `db` (none: the pool itself), loading
// devices with `load` (none: the kept devices of its own device cache, measured against `at` or
// the clock).
std::unique_ptr<orvo::testing::TestServer> serve(storage::DB pool, dashboard::DeviceLoader load,
                                                 std::optional<status::Clock::time_point> at = {},
                                                 std::shared_ptr<storage::Operator> db = {});

// The reply to GET `path` on `server`, whole (status line, header and body), read as a browser
// reads; waits up to ten minutes.
const std::string& exchange(const orvo::testing::TestServer& server, const std::string& path);

// The body of GET `path`; raises unless the answer is 200.
std::string get(const orvo::testing::TestServer& server, const std::string& path);

// Raises unless both servers answer `path` with the same bytes, and says so. `fast` is asked
// `times` times (what its first answer kept answers the next ones), each compared.
void compare(const orvo::testing::TestServer& ref, const orvo::testing::TestServer& fast,
             const std::string& path, int times = 1);

struct Spread {
  double median = 0, p95 = 0;
};
Spread spread(std::vector<double> v);

// A first call of `fn` on its own (nothing kept yet), then the median and 95th percentile of
// `rounds` more, in milliseconds.
struct Figures {
  double first = 0, median = 0, p95 = 0;
};
Figures firstThenRounds(int rounds, const std::function<void()>& fn);

// The time to GET `path` whole; raises unless the answer is 200.
double timed(const orvo::testing::TestServer& server, const std::string& path);

// This process's resident memory.
int64_t residentKiB();

// The peak of this process's resident memory from construction on, sampled every `every`.
class PeakResident {
 public:
  explicit PeakResident(std::chrono::milliseconds every);
  ~PeakResident() { stop(); }
  // Stops the sampling; returns the peak.
  int64_t stop();
  const int64_t before;  // at construction

 private:
  std::atomic<bool> done_{false};
  std::atomic<int64_t> peak_;
  std::thread sampler_;
};

// The value of the argument `name`, taken out of `args`; `fallback` without it.
std::string take(std::map<std::string, std::string>& args, const char* name, std::string fallback);

// The month of the forecast, visit and map benchmarks, read from the command line: 10,000
// simulated devices over 31 days, a heartbeat every 12 hours, the seeded faults on, in
// `-networks` networks (10), measured `-rounds` times (`rounds`); the simulator's own options
// may change the platform. Raises for an unknown argument.
struct Month {
  orvo::testing::PlatformOptions platform;
  int networks = 10, rounds = 0;
};
Month monthOf(int argc, char** argv, int rounds);

// What a month filled into a database holds: devices, daily rows, reading rows, and the network
// with the most devices with their count.
struct Filled {
  int64_t devices = 0, rows = 0, readings = 0;
  std::string net;
  int64_t largest = 0;
};
// Fills `pool` with `month` (`fill`) and prints what it holds.
Filled fillMonth(storage::Pool& pool, const Month& month);

// The year benchmark (year.cc), with the arguments after -year.
void runYear(std::map<std::string, std::string>& args);

}  // namespace orvo::bench
