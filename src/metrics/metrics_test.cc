#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "collection/a2_collector.h"
#include "collection/stats.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "endpoint/api.h"
#include "replication/tasks.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/platform/platform.h"
#include "testing/support/eventually.h"
#include "testing/ums/fake_ums.h"

namespace orvo::metrics {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// The value of one series ("name{a=\"x\",b=\"y\"}", labels in name order, as the page writes
// them); nothing when the page has no such series.
std::optional<double> sample(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// What `promtool check metrics` says of `page`: its exit status and its output.
std::pair<int, std::string> promtool(const std::string& page) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string in = dir / ("metrics_" + std::to_string(getpid()) + ".txt");
  const std::string out = in + ".out";
  std::ofstream(in) << page;
  const int status = std::system(
      (std::string(PROMTOOL) + " check metrics < " + in + " > " + out + " 2>&1").c_str());
  std::stringstream said;
  said << std::ifstream(out).rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return {WEXITSTATUS(status), said.str()};
}

class MetricsTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    using namespace endpoint;
    guard_.emplace(orvo::testing::TestGuard(users::UMS(ums_.addr())));
    // A route with a wildcard, whose action fails for the id "boom".
    auto item = New("/api/item/{id}");
    item->Handle(
        Handler("GET").Actions({[](Args&, http::ResponseWriter&, http::Request& r) -> ActionResult {
          if (r.path_values["id"] == "boom") Raise("boom");
          return Reply::OK(r.path_values["id"]);
        }}));
    Register(item, {&server_.router()});
    // A bare handler that raises past the router.
    server_.router().Handle("/raw", [](http::ResponseWriter&, http::Request&) { Raise("raw"); });
    RegisterMetrics(server_.router(), guard_->Action(), {{"main", db_->pool()}}, boards());
  }

  std::string scrape() {
    auto r = server_.Get("/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  Boards boards() const { return {collectors_, peers_}; }

  collection::CollectorBoard collectors_;
  replication::PeerBoard peers_;
  orvo::testing::FakeUms ums_;
  std::optional<users::Guard> guard_;
  orvo::testing::EndpointServer server_;
};

TEST_F(MetricsTest, RequestsCountByRoutePatternAndStatus) {
  const std::string before = scrape();
  for (const char* path : {"/api/item/1", "/api/item/2", "/api/item/%41", "/api/item/boom", "/raw",
                           "/nothing/here", "/api/item/../item/3", "/api/item/3"}) {
    server_.Get(path);
  }
  const std::string after = scrape();
  auto moved = [&](const std::string& series) {
    return sample(after, series).value_or(-1) - sample(before, series).value_or(0);
  };
  struct Case {
    std::string series;
    double delta;
  } cases[] = {
      {R"(orvo_http_requests_total{route="/api/item/{id}",status="200"})", 4},
      {R"(orvo_http_requests_total{route="/api/item/{id}",status="500"})", 1},
      {R"(orvo_http_request_duration_seconds_count{route="/api/item/{id}"})", 5},
      {R"(orvo_http_request_duration_seconds_bucket{route="/api/item/{id}",le="+Inf"})", 5},
      {R"(orvo_http_requests_total{route="/raw",status="500"})", 1},
      {R"(orvo_http_requests_total{route="",status="404"})", 1},
      {R"(orvo_http_requests_total{route="",status="301"})", 1},
      {R"(orvo_http_requests_total{route="/metrics",status="200"})", 1},  // the first scrape
  };
  for (const Case& c : cases) EXPECT_EQ(moved(c.series), c.delta) << c.series << "\n" << after;
  // Raw paths never become labels.
  EXPECT_THAT(after, Not(HasSubstr("/api/item/1\"")));
  EXPECT_THAT(after, Not(HasSubstr("/nothing")));
  EXPECT_GT(sample(after, R"(orvo_http_request_duration_seconds_sum{route="/api/item/{id}"})")
                .value_or(0),
            0);
}

// Untrusted callers need a token: in the Authorization header as Prometheus sends it (which
// comes first), or as the parameter "t".
TEST_F(MetricsTest, GuardTakesABearerTokenOrTheParameter) {
  const std::string outside = "X-Forwarded-For: 203.0.113.9";  // through a proxy on loopback
  const std::string token = guard_->Tokens().New(42, users::Clock::now() + 1h);
  const struct {
    std::string path, authorization;
    long status;
  } cases[] = {
      {"/metrics", "", 401},
      {"/metrics?t=forged", "", 401},
      {"/metrics", "Bearer forged", 401},
      {"/metrics", "Bearer", 401},
      {"/metrics", "Basic " + token, 401},
      {"/metrics", "Bearer " + token, 200},
      {"/metrics", "bearer   " + token, 200},
      {"/metrics?t=forged", "Bearer " + token, 200},
      {"/metrics?t=" + token, "", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = {outside};
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    auto r = server_.Get(c.path, headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.authorization;
    if (r.status != 200) continue;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_THAT(r.body, HasSubstr("# TYPE process_cpu_seconds_total counter"));
  }
}

TEST_F(MetricsTest, CollectorRunsMoveTheirCounters) {
  orvo::testing::PlatformOptions o;
  o.devices = 8;
  o.days = 1;
  o.seed = 21;
  o.malformed = false;
  o.endMs = NowMs() - 2 * 3600 * 1000;
  orvo::testing::Platform(o).Write(pool());
  auto stats = collectors_.Add(
      std::make_shared<collection::CollectorStats>("a2", "heartbeats", db_->pool().get()));
  const std::string labels = R"({db="main",kind="heartbeats",role="a2"})";

  std::string page = scrape();
  EXPECT_EQ(sample(page, "orvo_collector_heartbeats_total" + labels), 0);
  EXPECT_EQ(sample(page, "orvo_collector_rows_written_total" + labels), 0);
  EXPECT_EQ(sample(page, "orvo_collector_lag_seconds" + labels), std::nullopt);  // no run yet

  while (collection::fetchHeartbeats(pool(), stats.get()) > 0) {
  }
  int64_t rows = 0, newest = 0;
  storage::Scan(storage::Query(pool(), "SELECT COUNT(*), MAX(updated) FROM orvo_heartbeats"), rows,
                newest);
  ASSERT_GT(rows, 0);
  page = scrape();
  EXPECT_EQ(sample(page, "orvo_collector_rows_written_total" + labels), rows);
  EXPECT_GT(sample(page, "orvo_collector_heartbeats_total" + labels).value_or(0), rows);
  // The last run began at the newest stored row.
  const double lag = (NowMs() - newest) / 1000.0;
  EXPECT_NEAR(sample(page, "orvo_collector_lag_seconds" + labels).value_or(0), lag, 5);
}

TEST_F(MetricsTest, ReplicationCursorLagAndFailures) {
  // A central instance whose newest row of the gateway is 90 s old.
  orvo::testing::EndpointServer central;
  central.router().Handle("/api/orvo", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"code":200,"data":")" + std::to_string(NowMs() - 90'000) + "\"}");
  });
  const std::string gone = "http://127.0.0.1:1";  // nothing listens there
  replication::Reporter pushing("central", central.url(), db_->pool(), 2s);
  replication::Reporter failing("lost", gone, db_->pool(), 2s);
  replication::Fetcher pulling("far", gone, db_->pool(), 2s);
  for (const replication::Reporter* r : {&pushing, &failing}) peers_.Add(r->stats());
  peers_.Add(pulling.stats());
  pushing.heartbeatCycle();
  failing.heartbeatCycle();
  failing.heartbeatCycle();
  pulling.heartbeatCycle();
  pulling.paramCycle();

  const std::string page = scrape();
  EXPECT_NEAR(
      sample(page,
             R"(orvo_replication_cursor_lag_seconds{db="main",direction="push",remote="central"})")
          .value_or(0),
      90, 5);
  struct Case {
    std::string series;
    double value;
  } cases[] = {
      {R"(orvo_replication_failures_total{db="main",direction="push",remote="central",table="heartbeats"})",
       0},
      {R"(orvo_replication_failures_total{db="main",direction="push",remote="lost",table="heartbeats"})",
       2},
      {R"(orvo_replication_failures_total{db="main",direction="pull",remote="far",table="heartbeats"})",
       1},
      {R"(orvo_replication_failures_total{db="main",direction="pull",remote="far",table="parameters"})",
       1},
      {R"(orvo_replication_failures_total{db="main",direction="pull",remote="far",table="networks"})",
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(sample(page, c.series), c.value) << c.series;
  // Never reached: no lag to show.
  EXPECT_THAT(
      page,
      Not(HasSubstr(
          R"(orvo_replication_cursor_lag_seconds{db="main",direction="push",remote="lost"})")));
}

TEST_F(MetricsTest, PoolWaitsAndConnectionsInUse) {
  storage::DSN dsn = db_->dsn();
  dsn.conn = storage::ConnCtrl{};
  dsn.conn->max_open = 1;
  storage::DB one = storage::MustConnect(dsn);
  const std::string page0 = Render(server_.router(), {{"one", one}}, boards());
  EXPECT_EQ(sample(page0, R"(orvo_db_connection_waits_total{db="one"})"), 0);

  std::optional<storage::Tx> tx(storage::Begin(*one));
  std::thread waiter([&] { storage::Exec(*one, "SELECT 1"); });
  ASSERT_TRUE(Eventually([&] { return one->stats().waits == 1; }, 10s, "a waiting statement"));
  const std::string busy = Render(server_.router(), {{"one", one}}, boards());
  EXPECT_EQ(sample(busy, R"(orvo_db_connections_in_use{db="one"})"), 1);
  EXPECT_EQ(sample(busy, R"(orvo_db_connection_waits_total{db="one"})"), 1);
  std::this_thread::sleep_for(20ms);  // a wait long enough to see in the sum
  tx->Commit();
  waiter.join();
  const std::string idle = Render(server_.router(), {{"one", one}}, boards());
  EXPECT_EQ(sample(idle, R"(orvo_db_connections_in_use{db="one"})"), 0);
  EXPECT_EQ(sample(idle, R"(orvo_db_connections_open{db="one"})"), 1);
  EXPECT_GE(sample(idle, R"(orvo_db_connection_wait_seconds_total{db="one"})").value_or(0), 0.02);
}

// With every family filled in, the page passes Prometheus's own checker.
TEST_F(MetricsTest, PagePassesPromtool) {
  auto collector = collectors_.Add(
      std::make_shared<collection::CollectorStats>("a1", "stations", db_->pool().get()));
  collector->watermark = NowMs() - 5000;
  replication::Fetcher pulling("far", "http://127.0.0.1:1", db_->pool(), 2s);
  peers_.Add(pulling.stats());
  pulling.networkCycle();
  server_.Get("/api/item/1");
  server_.Get("/nothing");
  const std::string page = scrape();
  for (const char* family :
       {"orvo_http_requests_total", "orvo_http_request_duration_seconds",
        "orvo_collector_lag_seconds", "orvo_collector_heartbeats_total",
        "orvo_collector_rows_written_total", "orvo_replication_failures_total",
        "orvo_db_connections_open", "orvo_db_connections_in_use", "orvo_db_connection_waits_total",
        "orvo_db_connection_wait_seconds_total", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_THAT(page, HasSubstr(std::string("# TYPE ") + family + " ")) << family;
  }
  auto [status, said] = promtool(page);
  EXPECT_EQ(status, 0) << said << "\n" << page;
  EXPECT_EQ(said, "") << page;
  // The process figures are this process's.
  EXPECT_GT(sample(page, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(sample(page, "process_open_fds").value_or(0), 3);
  const double started = sample(page, "process_start_time_seconds").value_or(0);
  EXPECT_LE(started, NowMs() / 1000.0 + 1);
  EXPECT_GT(started, NowMs() / 1000.0 - 24 * 3600);
}

}  // namespace
}  // namespace orvo::metrics
