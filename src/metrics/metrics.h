#pragma once
// The service's own metrics, GET /metrics in the Prometheus text format, behind the same guard
// as the API (a trusted network, or a token: `Authorization: Bearer`, as Prometheus sends it,
// or argument "t").
//
// prometheus-cpp stays inside this module. The modules below keep cheap counts of their own
// (atomics, or state they hold anyway) and this module reads them when the page is asked for:
//   HTTP        requests by route pattern (never the raw path) and status, handler latency
//               (endpoint::Router's statistics);
//   collectors  lag behind now of each collecting task's watermark, heartbeats folded and day
//               rows written (the board collection::CollectorBoard);
//   replication heartbeat cursor lag and failed cycles of each reporter and fetcher
//               (the board replication::PeerBoard);
//   databases   connections open and in use, waits for a free one (storage::Pool::stats);
//   process     CPU time, resident and virtual memory, descriptors, start time (/proc).
// Nothing is counted on the request path or in the collectors beyond those atomics; a scrape
// builds a fresh registry from the figures of the moment.

#include <string>
#include <utility>
#include <vector>

#include "collection/stats.h"
#include "endpoint/api.h"
#include "endpoint/router.h"
#include "replication/tasks.h"
#include "storage/db.h"

namespace orvo::metrics {

// The configured databases by name, which label the figures of their pools and tasks.
using Databases = std::vector<std::pair<std::string, storage::DB>>;

// The boards of the background tasks that the page reports on; they outlive the page.
struct Boards {
  const collection::CollectorBoard& collectors;
  const replication::PeerBoard& peers;
};

// The page's text: every family above as it stands now.
std::string Render(const endpoint::Router& router, const Databases& databases,
                   const Boards& boards);

// Binds GET /metrics on `router` behind `guard`, reporting on its requests, on `databases` and
// on the tasks of `boards`.
void RegisterMetrics(endpoint::Router& router, const endpoint::GuardAction& guard,
                     Databases databases, Boards boards);

}  // namespace orvo::metrics
