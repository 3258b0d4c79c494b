#pragma once
// Test support for endpoint modules: a router of their own served over real HTTP on a free
// loopback port, request helpers for the bodies browsers and clients send, and checks of the
// reply envelope {"code", "data"?, "mesg"?} that endpoints answer with.
//
// A suite that needs a database as well derives its fixture from `DatabaseTest`
// (testing/db/test_database.h) and holds a server per test or per suite:
//
//   class EventsTest : public orvo::testing::DatabaseTest {
//    protected:
//     void SetUp() override { RegisterEvents(server_.router(), [] { return db_->pool(); }); }
//     orvo::testing::EndpointServer server_;
//   };
//   TEST_F(EventsTest, ...) {
//     json reply = orvo::testing::Envelope(server_.PostForm("/api/event", "level=1"));
//   }

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "endpoint/router.h"
#include "testing/http/test_http.h"

namespace orvo::testing {

// A router behind a server on 127.0.0.1 at a free port, until destroyed. Routes may be
// registered on `router()` before or after the first request; the router is built with `cors`
// and `tracing` (`endpoint::Router`).
class EndpointServer {
 public:
  explicit EndpointServer(server::ServerOptions options = {}, endpoint::CorsPolicy cors = {},
                          endpoint::Tracing tracing = {});
  EndpointServer(const EndpointServer&) = delete;
  EndpointServer& operator=(const EndpointServer&) = delete;

  endpoint::Router& router() { return router_; }
  uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>", the address clients and peers are given.
  std::string url() const;

  // One exchange; raises when the exchange itself fails.
  HttpResult Fetch(const HttpCall& call) const { return server_.Fetch(call); }
  HttpResult Get(const std::string& path, std::vector<std::string> headers = {}) const {
    return server_.Get(path, std::move(headers));
  }
  // POST of a form as browsers send it: `form` is the encoded body ("a=1&b=x%20y").
  HttpResult PostForm(const std::string& path, const std::string& form,
                      std::vector<std::string> headers = {}) const;
  // POST of a JSON document.
  HttpResult PostJson(const std::string& path, const nlohmann::json& body,
                      std::vector<std::string> headers = {}) const;

 private:
  endpoint::Router router_;  // outlives the server, which serves it
  TestServer server_;
};

// Whether `r` is an endpoint's reply envelope as the framework writes it: Content-Type
// application/json, a JSON object of "code", then "data" and "mesg" when present and nothing
// else, "code" equal to the HTTP status, in the framework's layout (four-space indentation and
// a line end). A failure says what is wrong and shows the body.
::testing::AssertionResult IsEnvelope(const HttpResult& r);

// The reply envelope of `r` as `J` (nlohmann::json by default; endpoint::Json keeps the key
// order). When `r` is no envelope the running test fails, saying why, and the result is null.
template <class J = nlohmann::json>
J Envelope(const HttpResult& r) {
  ::testing::AssertionResult ok = IsEnvelope(r);
  if (!ok) {
    ADD_FAILURE() << ok.message();
    return J();
  }
  return J::parse(r.body);
}

}  // namespace orvo::testing
