#pragma once
// The HTTP/1.1 server (plain HTTP, keep-alive). A few I/O threads accept connections and
// read and write messages; each complete request is handed to a bounded pool of worker
// threads that runs the handler, so a slow handler (a database call) never stalls I/O and a
// slow client never holds a worker. A handler whose route promises to answer at once (from
// memory, see `ServerOptions::route_of`) runs on the I/O thread instead. Every request runs under a
// boundary: a failure that escapes the handler is written to standard error and answered 500.
//
// Bad input never reaches a handler: a malformed request line or header gets 400, oversize
// headers 431, a body over the limit of its route 413 (judged from the header, before the
// body is read), each followed by closing the connection; a request that its route's guard
// refuses from its head gets its refusal without its body being read. A client that does not
// deliver a request head within the head timeout (a kept-alive connection: after its last
// answer), the rest within the read timeout, or does not take a response at the minimum rate
// after the write timeout, is disconnected. Beyond `max_connections` open connections, or
// `client_connections` of one client address, new ones are closed at once, so a flood of idle
// connections costs no memory and leaves the ones held, and other clients, served.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http.h"

namespace orvo::server {

struct ServerOptions {
  std::chrono::milliseconds head_timeout{10'000};   // request line and headers, from the first wait
  std::chrono::milliseconds read_timeout{60'000};   // whole request, from the first wait
  std::chrono::milliseconds write_timeout{60'000};  // whole response, and on top of it:
  size_t min_send_rate = 4096;    // bytes a second that a longer response must keep up
  size_t body_limit = 64u << 20;  // bytes of request body, at most
  // What the route of one request promises, judged from its head (path and headers, no body
  // yet): its body limit, capped by `body_limit`, and whether its handler answers at once.
  // Such a request is served on the I/O thread that read it, without the hand-over to a
  // worker. Unset: `body_limit` for every request, every handler run by a worker.
  std::function<http::RouteTraits(const http::Request& head)> route_of;
  size_t max_connections = 4096;   // open connections, idle ones included
  size_t client_connections = 64;  // open connections of one untrusted client address; 0: any
  // Trusted client addresses ("192.0.2.7", "::1": peers, a proxy on this machine, the metrics
  // scraper) may each hold a quarter of `max_connections` (at least `client_connections`),
  // and beyond the others' share of `max_connections` they keep a reserve of
  // `trusted_reserve` connections. Unset: every client is untrusted.
  std::function<bool(const std::string& address)> trusted_client;
  size_t trusted_reserve = 64;
  size_t header_limit = 64u << 10;  // bytes of request line and headers
  int io_threads = 2;
  int workers = 32;           // threads running handlers
  size_t queue_limit = 4096;  // requests waiting for a worker; beyond it: 503
};

class Server {
 public:
  explicit Server(http::HttpHandler handler, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds all interfaces (IPv6 and IPv4 where the host has both) at `port`; port 0 picks a
  // free one. Raises orvo::Error "listen tcp :<port>: <reason>" when that fails.
  void Listen(uint16_t port);
  // Binds one address instead ("127.0.0.1", "::1").
  void Listen(const std::string& address, uint16_t port);
  // The bound port.
  uint16_t port() const;

  // Starts the threads and returns.
  void Start();
  // Blocks until the server fails and raises that failure; returns when `Stop` is called.
  void Wait();
  // The first half of a clean stop: stops accepting, then waits until every request
  // already read has been answered (answers sent meanwhile close their connection), or until
  // `grace` has passed. Returns whether every request was answered. `Stop` follows.
  bool Shutdown(std::chrono::milliseconds grace);
  // Stops accepting, closes every connection, joins every thread (a handler still running
  // is waited for; its answer is dropped). Idempotent.
  void Stop();

  class Impl;  // implementation detail

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves `handler` on every interface at `port` until the server fails, then raises the
// failure; a listen failure (address in use) is raised at once.
void Serve(uint16_t port, http::HttpHandler handler, ServerOptions options = {});

}  // namespace orvo::server
