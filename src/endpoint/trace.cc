/*
 * Gives a request a trace for the time it is served. ApiOnEnter attaches it, with ids from a
 * well-formed Traceparent or from generateW3CId; ApiOnExit adds the end time and reply and passes
 * it to the exporter. The trace holds plain pointers to the request and to the service description
 * inside Tracing, so both must outlive its use.
 */
#include "endpoint/trace.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include "core/failure.h"

namespace orvo::endpoint {

namespace {

// Each thread seeds an engine of its own, so drawing needs no lock.
SampleDecision defaultSample() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng) < 0.01 ? SampleDecision::kSample
                                                                  : SampleDecision::kRecord;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Does not check the length: from + n must lie within s, which ApiOnEnter ensures by testing for
// 55 characters first.
bool hexRun(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string generateW3CId(int bytes) {
  // Each thread draws from its own reserve of kernel bytes, refilled a block at a time, so
  // that a request costs no system call; no byte is handed out twice.
  thread_local unsigned char reserve[256];
  thread_local size_t used = sizeof reserve;
  if (bytes < 0 || bytes > 32) Raise("generateW3CId: random source failed");
  // A remainder that is too short is dropped: with 250 bytes used, a request for 8 refills the
  // block and starts at 0. The first call on a thread refills too, as `used` starts at 256.
  if (used + bytes > sizeof reserve) {
    if (getrandom(reserve, sizeof reserve, 0) != static_cast<ssize_t>(sizeof reserve))
      Raise("generateW3CId: random source failed");
    used = 0;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out(2 * bytes, '0');
  for (int i = 0; i < bytes; ++i) {
    unsigned char b = reserve[used + i];
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  // Wiping the bytes keeps ids already given out from lingering in the reserve.
  std::fill_n(reserve + used, bytes, 0);
  used += bytes;
  return out;
}

void ApiOnEnter(http::Request& r, const std::string& route, const Tracing& h) {
  if (!h.exporter) return;  // a trace that nothing receives is not built
  SampleDecision decision = h.sampler ? h.sampler() : defaultSample();
  if (decision == SampleDecision::kDrop) return;
  auto t = std::make_shared<TraceContext>();
  // "00-<32 hex trace id>-<16 hex parent span id>-<2 hex flags>"
  std::string parent = r.header.Get("Traceparent");
  if (parent.size() == 55 && parent[0] == '0' && parent[1] == '0' && parent[2] == '-' &&
      hexRun(parent, 3, 32) && parent[35] == '-' && hexRun(parent, 36, 16) && parent[52] == '-' &&
      hexRun(parent, 53, 2)) {
    t->TraceId = http::Lower(parent.substr(3, 32));
    t->ParentSpanId = http::Lower(parent.substr(36, 16));
    // hexRun has vetted both digits, so stoi cannot throw here. The caller's flags replace the
    // sampler's choice between kRecord and kSample.
    t->Flags = static_cast<uint8_t>(std::stoi(parent.substr(53, 2), nullptr, 16));
  } else {
    t->TraceId = generateW3CId(16);
    t->Flags = decision == SampleDecision::kSample ? 1 : 0;
  }
  t->SpanId = generateW3CId(8);
  t->SpanName = r.method + " " + r.path;
  t->Route = route;
  t->StartTime = nowNanos();
  t->Service = h.service ? &*h.service : nullptr;
  t->request = &r;
  r.trace = std::move(t);
}

TraceContext* GetTraceContext(const http::Request& r) {
  return static_cast<TraceContext*>(r.trace.get());
}

void ApiOnExit(http::Request& r, std::optional<Reply> reply, const Tracing& tracing) {
  TraceContext* t = GetTraceContext(r);
  if (!t) return;
  t->EndTime = nowNanos();
  t->reply = std::move(reply);
  if (tracing.exporter) tracing.exporter(*t);
  t->args = nullptr;  // the arguments end with the request's work
}

}  // namespace orvo::endpoint
