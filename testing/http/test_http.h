#pragma once
// Test support: an in-process server on a free loopback port, a libcurl client for real
// HTTP exchanges with it, and a raw socket client for malformed requests.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "server/server.h"

namespace orvo::testing {

struct HttpCall {
  HttpCall(std::string m = "GET", std::string p = "/", std::vector<std::string> h = {},
           std::string b = {})
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}

  std::string method;
  std::string path;                  // with the query, if any
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpResult {
  long status = 0;
  http::Headers header;
  std::string body;
};

// One exchange with the server on 127.0.0.1:`port`; raises when the exchange itself fails.
HttpResult Fetch(uint16_t port, const HttpCall& call);

// Serves `handler` on 127.0.0.1 at a free port until destroyed.
class TestServer {
 public:
  explicit TestServer(http::HttpHandler handler, server::ServerOptions options = {});
  uint16_t port() const { return server_.port(); }
  // One exchange with this server; raises when the exchange itself fails.
  HttpResult Fetch(const HttpCall& call) const;
  HttpResult Get(const std::string& path, std::vector<std::string> headers = {}) const;

 private:
  server::Server server_;
};

// Sends `bytes` on a fresh connection to 127.0.0.1:`port` and returns everything received
// until the server closes the connection or `timeout` passes.
std::string RawExchange(uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvo::testing
