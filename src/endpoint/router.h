#pragma once
// The request router: binds URL path patterns to handlers and sends each request to the
// most specific pattern that matches its path.
//
// Patterns:
//   "/api/version"           exactly that path (no trailing slash, no sub-paths)
//   "/api/device/info/{id}"  "{name}" matches one non-empty path segment
//   "/files/{rest...}"       "{name...}" at the end matches the rest of the path (may be empty)
//   "/static/"               a trailing slash matches the whole sub-tree below it
//   "/"                      the catch-all: every path that nothing else claims
// At each segment a literal beats "{name}", which beats a rest-of-path match. Wildcard
// values are percent-decoded and stored in `Request::path_values`.
//
// Before matching, a path with "." or ".." segments or doubled slashes (also when they were
// percent-encoded) is answered with a 301 redirect to its clean form, so a handler never
// sees such a path and a rest-of-path value never climbs out of its tree.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "endpoint/route_stats.h"
#include "endpoint/security.h"
#include "endpoint/trace.h"
#include "http/http.h"

namespace orvo::endpoint {

// Request bodies: what a route accepts unless it declares more, and what a multipart form
// may bring to any route (its fields are kept in memory up to this size).
constexpr size_t kBodyLimit = 1u << 20;
constexpr size_t kFormMemory = 10u << 20;
// What a request that its route's guard refuses from the head may still bring as a body (a
// small form with the token field); a larger body of such a request is left unread.
constexpr size_t kUnverifiedBody = 64u << 10;

// What a route's guard can tell from a request's head alone (no body, no outside call):
// that it lets the request through (a trusted network, a valid own token), that it cannot
// tell yet (a token only the user-management service can judge), or that it refuses the
// request unless the body brings a token.
enum class HeadVerdict { kPasses, kUndecided, kRefuses };
using HeadJudge = std::function<HeadVerdict(const http::Request& head)>;

class Router {
 public:
  // `cors`: the cross-origin policy of the endpoints registered here that have none of their
  // own (`endpoint::Register`); by default, none: no CORS headers at all. `tracing`: how those
  // endpoints trace their requests. `proxies`: the peers whose X-Forwarded-Host and
  // X-Forwarded-Proto name the address a browser sent a request to (`IsCrossSiteWrite`); by
  // default, loopback only.
  explicit Router(CorsPolicy cors = {}, Tracing tracing = {},
                  std::shared_ptr<const NetRange> proxies = std::make_shared<const NetRange>());
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds `pattern` to `handler`, which accepts request bodies of up to `body_limit` bytes;
  // `immediate`: the handler answers at once from memory (`http::RouteTraits`); `judge`: what
  // the route's guard tells from a request's head (none: every request passes). Raises on a
  // pattern without a leading "/", a malformed wildcard, or a pattern that is already bound.
  void Handle(std::string_view pattern, http::HttpHandler handler, size_t body_limit = kBodyLimit,
              bool immediate = false, HeadJudge judge = {});

  // What the request's route promises, judged from its path and headers alone so that the
  // server can refuse a larger body before reading it and run an immediate handler on its
  // I/O thread. The body limit is the route's, at least `kFormMemory` for a multipart form,
  // `kBodyLimit` for a path that nothing matches; such a path, answered 404 by the router
  // itself, is immediate. Where the route's guard cannot tell from the head, the limit is at
  // most `kBodyLimit`; where it refuses, at most `kUnverifiedBody`, and a larger body is left
  // unread (`http::RouteTraits::guard_refuses`); either way the request is not immediate.
  http::RouteTraits Traits(const http::Request& head) const;

  // Serves one request: cleaning redirect, matching, then the bound handler; a path that
  // nothing matches is answered 404 "404 page not found", a method HTTP does not define 501,
  // and OPTIONS * with the methods the service answers. Each request is counted in the
  // statistics of its route (`ForEachRoute`).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // Calls `fn` with every bound pattern and its statistics, in the order they were bound, then
  // with "" and the requests the router answered itself (a cleaning redirect, a path that
  // nothing matches). A request whose handler raised counts with status 500.
  void ForEachRoute(
      const std::function<void(std::string_view pattern, const RouteStats& stats)>& fn) const;

  // The router as a handler for the server; the router must outlive it.
  http::HttpHandler AsHandler() const;

  const CorsPolicy& Cors() const { return cors_; }
  const Tracing& Traces() const { return tracing_; }
  const std::shared_ptr<const NetRange>& Proxies() const { return proxies_; }

 private:
  struct Node;
  struct Walk;
  struct Entry {
    Entry(std::string pattern, http::HttpHandler handler, size_t body_limit, bool immediate,
          HeadJudge judge)
        : pattern(std::move(pattern)),
          handler(std::move(handler)),
          body_limit(body_limit),
          immediate(immediate),
          judge(std::move(judge)) {}
    std::string pattern;
    http::HttpHandler handler;
    size_t body_limit;
    bool immediate;
    HeadJudge judge;
    mutable RouteStats stats;
  };
  // The entry that a path as sent (percent-encoded) matches, with its wildcard values in
  // `walk`; null when nothing matches.
  const Entry* match(std::string_view raw_path, Walk& walk) const;

  std::unique_ptr<Node> root_;  // guarded by mu_
  std::deque<Entry> entries_;   // guarded by mu_; stable addresses for the nodes
  // The patterns without a wildcard or a trailing slash, by their path: a path that is one of
  // them, without escapes, needs no walk (no other pattern is more specific).
  std::map<std::string, const Entry*, std::less<>> exact_;  // guarded by mu_
  mutable RouteStats unrouted_;  // the requests answered by the router itself
  mutable std::shared_mutex mu_;
  const CorsPolicy cors_;
  const Tracing tracing_;
  const std::shared_ptr<const NetRange> proxies_;
  const uint64_t id_;  // unique among the routers of the process, for the cache of `match`
};

}  // namespace orvo::endpoint
