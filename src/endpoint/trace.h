#pragma once
// The trace context of a request served by an endpoint: W3C trace and span ids (taken from
// an incoming Traceparent when it is well-formed), timing, the route and the final reply.
// The tracing of the router an endpoint is registered with (`Tracing`) decides whether a
// request is traced and sampled, and hands every closed trace to its exporter; by default there
// is none, and without one no trace is built.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "endpoint/reply.h"
#include "http/http.h"

namespace orvo::endpoint {

class Args;

struct ServiceInfo {
  std::string Name, Address, Version, Environ;
};

struct TraceContext {
  const ServiceInfo* Service = nullptr;
  std::map<std::string, std::string> Attrs;
  const http::Request* request = nullptr;
  std::optional<Reply> reply;  // the reply the request ended with
  const Args* args = nullptr;  // the parsed arguments, while the request is served
  std::string Route;           // the endpoint's pattern
  std::string SpanId;          // 16 lower-case hex digits
  std::string SpanName;        // method, blank, URL path
  std::string TraceId;         // 32 lower-case hex digits
  std::string ParentSpanId;    // 16 lower-case hex digits or ""
  int64_t StartTime = 0;       // Unix nanoseconds
  int64_t EndTime = 0;
  uint8_t Flags = 0;  // W3C trace flags; bit 0: sampled
};

enum class SampleDecision { kDrop, kRecord, kSample };
using Sampler = std::function<SampleDecision()>;
using TraceExporter = std::function<void(const TraceContext&)>;

// How the endpoints of a router trace their requests: the sampler (none: sampled with
// probability 0.01, otherwise recorded), the exporter (none: closed traces are dropped) and the
// service description (none).
struct Tracing {
  Sampler sampler;
  TraceExporter exporter;
  std::optional<ServiceInfo> service;
};

// Opens the request's trace and attaches it to the request (unless the sampler drops it, or
// there is no exporter to receive it).
void ApiOnEnter(http::Request& r, const std::string& route, const Tracing& tracing);
// The request's trace, or null.
TraceContext* GetTraceContext(const http::Request& r);
// Closes the request's trace with its final reply and hands it to the exporter.
void ApiOnExit(http::Request& r, std::optional<Reply> reply, const Tracing& tracing);

// `bytes` (at most 32) fresh random bytes from the kernel's cryptographic source as
// lower-case hex digits; raises when the source fails. The bytes come from a per-thread
// reserve that is filled from the source a block at a time and never handed out twice.
std::string generateW3CId(int bytes);

}  // namespace orvo::endpoint
