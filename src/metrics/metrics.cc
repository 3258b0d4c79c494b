#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <string_view>

#include "collection/stats.h"
#include "endpoint/api.h"
#include "metrics/process.h"
#include "replication/tasks.h"

namespace orvo::metrics {

namespace {

using prometheus::Labels;
using prometheus::Registry;

// The configured name of the database behind `pool`; "" for a pool that is not configured.
std::string nameOf(const Databases& databases, const storage::Pool* pool) {
  for (const auto& [name, db] : databases) {
    if (db.get() == pool) return name;
  }
  return "";
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A family of the registry being filled.
prometheus::Family<prometheus::Counter>& counter(Registry& reg, const char* name,
                                                 const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(reg);
}
prometheus::Family<prometheus::Gauge>& gauge(Registry& reg, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
}
prometheus::Family<prometheus::Histogram>& histogram(Registry& reg, const char* name,
                                                     const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(reg);
}

// Seconds from the time stamp `ms` (since the epoch) to `now`.
double lagSeconds(double now, int64_t ms) { return now - static_cast<double>(ms) / 1000; }

void addHttp(Registry& reg, const endpoint::Router& router) {
  auto& requests = counter(reg, "orvo_http_requests_total",
                           "HTTP requests answered, by route pattern and status; a path no "
                           "other route serves counts under the catch-all route that answered it "
                           "(\"/\"), route \"\" holds what the router answered itself "
                           "(redirects, unknown methods)");
  auto& latency = histogram(reg, "orvo_http_request_duration_seconds",
                            "Time from routing a request to its handler's return, by route");
  const prometheus::Histogram::BucketBoundaries bounds(endpoint::kLatencyBounds.begin(),
                                                       endpoint::kLatencyBounds.end());
  router.ForEachRoute([&](std::string_view pattern, const endpoint::RouteStats& stats) {
    const endpoint::RouteStats::Snapshot s = stats.Read();
    const std::string route(pattern);
    for (const auto& [status, n] : s.statuses) {
      requests.Add({{"route", route}, {"status", status ? std::to_string(status) : "other"}})
          .Increment(static_cast<double>(n));
    }
    latency.Add({{"route", route}}, bounds)
        .ObserveMultiple(std::vector<double>(s.buckets.begin(), s.buckets.end()), s.seconds);
  });
}

void addCollectors(Registry& reg, const Databases& databases,
                   const collection::CollectorBoard& board, double now) {
  auto& lag = gauge(reg, "orvo_collector_lag_seconds",
                    "Now less the newest heartbeat time stored by a collecting task, as its "
                    "last run began");
  auto& heartbeats = counter(reg, "orvo_collector_heartbeats_total",
                             "Platform heartbeats folded into day rows and written");
  auto& rows =
      counter(reg, "orvo_collector_rows_written_total", "Day rows written by a collecting task");
  for (const auto& c : board.Snapshot()) {
    const Labels labels{{"db", nameOf(databases, c->db)}, {"role", c->role}, {"kind", c->kind}};
    if (int64_t w = c->watermark.load(std::memory_order_relaxed); w > 0)
      lag.Add(labels).Set(lagSeconds(now, w));
    heartbeats.Add(labels).Increment(
        static_cast<double>(c->heartbeats.load(std::memory_order_relaxed)));
    rows.Add(labels).Increment(static_cast<double>(c->rows.load(std::memory_order_relaxed)));
  }
}

void addReplication(Registry& reg, const Databases& databases, const replication::PeerBoard& board,
                    double now) {
  auto& lag = gauge(reg, "orvo_replication_cursor_lag_seconds",
                    "Now less the newest heartbeat row time the remote holds (push) or this "
                    "instance holds of the remote (pull); absent while there is none");
  auto& failures = counter(reg, "orvo_replication_failures_total",
                           "Replication cycles that failed, by remote and table");
  for (const auto& p : board.Snapshot()) {
    const Labels peer{
        {"db", nameOf(databases, p->db)}, {"direction", p->direction}, {"remote", p->remote}};
    if (int64_t c = p->cursor.load(std::memory_order_relaxed); c > 0)
      lag.Add(peer).Set(lagSeconds(now, c));
    for (size_t t = 0; t < std::size(replication::PeerStats::kTableNames); ++t) {
      Labels labels = peer;
      labels["table"] = replication::PeerStats::kTableNames[t];
      failures.Add(labels).Increment(
          static_cast<double>(p->failures[t].load(std::memory_order_relaxed)));
    }
  }
}

void addDatabases(Registry& reg, const Databases& databases) {
  auto& open = gauge(reg, "orvo_db_connections_open", "Database connections open, idle or in use");
  auto& inUse = gauge(reg, "orvo_db_connections_in_use", "Database connections in use");
  auto& waits = counter(reg, "orvo_db_connection_waits_total",
                        "Requests for a database connection that waited for a free one");
  auto& waited = counter(reg, "orvo_db_connection_wait_seconds_total",
                         "Time spent waiting for a free database connection");
  for (const auto& [name, db] : databases) {
    if (!db) continue;
    const storage::Pool::Stats s = db->stats();
    const Labels labels{{"db", name}};
    open.Add(labels).Set(s.open);
    inUse.Add(labels).Set(s.open - s.idle);
    waits.Add(labels).Increment(static_cast<double>(s.waits));
    waited.Add(labels).Increment(std::chrono::duration<double>(s.waited).count());
  }
}

void addProcess(Registry& reg) {
  const std::optional<ProcessFigures> p = ReadProcess();
  if (!p) return;
  auto set = [&](const char* name, const char* help, double v) {
    gauge(reg, name, help).Add({}).Set(v);
  };
  counter(reg, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds")
      .Add({})
      .Increment(p->cpu_seconds);
  set("process_resident_memory_bytes", "Resident memory size in bytes",
      static_cast<double>(p->resident_bytes));
  set("process_virtual_memory_bytes", "Virtual memory size in bytes",
      static_cast<double>(p->virtual_bytes));
  set("process_open_fds", "Number of open file descriptors", static_cast<double>(p->open_fds));
  set("process_max_fds", "Maximum number of open file descriptors",
      static_cast<double>(p->max_fds));
  set("process_start_time_seconds", "Start time of the process since unix epoch in seconds",
      p->start_time_seconds);
}

}  // namespace

std::string Render(const endpoint::Router& router, const Databases& databases,
                   const Boards& boards) {
  Registry reg;
  const double now = nowSeconds();
  addHttp(reg, router);
  addCollectors(reg, databases, boards.collectors, now);
  addReplication(reg, databases, boards.peers, now);
  addDatabases(reg, databases);
  addProcess(reg);
  return prometheus::TextSerializer().Serialize(reg.Collect());
}

void RegisterMetrics(endpoint::Router& router, const endpoint::GuardAction& guard,
                     Databases databases, Boards boards) {
  using namespace endpoint;
  auto api = New("/metrics");
  api->Handle(Handler("GET")
                  .Help("服务自身的运行指标（Prometheus 文本格式）")
                  .Actions({guard,
                            [&router, databases = std::move(databases), boards](
                                Args&, http::ResponseWriter& w, http::Request&) -> ActionResult {
                              const std::string text = Render(router, databases, boards);
                              w.Header().Set("Content-Type",
                                             "text/plain; version=0.0.4; charset=utf-8");
                              w.WriteHeader(200);
                              w.Write(text);
                              return std::monostate{};
                            }}));
  // The figures are read from memory: a scrape never waits behind requests that wait for a
  // database (a request that the guard must ask the user-management service about does).
  api->Immediate();
  Register(api, {&router});
}

}  // namespace orvo::metrics
