#include "testing/endpoint/endpoint_server.h"

namespace orvo::testing {

namespace {

// The server's options as the service sets them: the router judges each request's head.
server::ServerOptions routed(server::ServerOptions options, const endpoint::Router& router) {
  if (!options.route_of)
    options.route_of = [&router](const http::Request& head) { return router.Traits(head); };
  return options;
}

}  // namespace

EndpointServer::EndpointServer(server::ServerOptions options, endpoint::CorsPolicy cors,
                               endpoint::Tracing tracing)
    : router_(std::move(cors), std::move(tracing)),
      server_(router_.AsHandler(), routed(std::move(options), router_)) {}

std::string EndpointServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

HttpResult EndpointServer::PostForm(const std::string& path, const std::string& form,
                                    std::vector<std::string> headers) const {
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  return Fetch(HttpCall("POST", path, std::move(headers), form));
}

HttpResult EndpointServer::PostJson(const std::string& path, const nlohmann::json& body,
                                    std::vector<std::string> headers) const {
  headers.push_back("Content-Type: application/json");
  return Fetch(HttpCall("POST", path, std::move(headers), body.dump()));
}

::testing::AssertionResult IsEnvelope(const HttpResult& r) {
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure()
           << "not a reply envelope (" << why << "), HTTP " << r.status << ":\n"
           << r.body;
  };
  if (r.header.Get("Content-Type") != "application/json")
    return fail("Content-Type \"" + r.header.Get("Content-Type") + "\"");
  const auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (!j.is_object()) return fail(j.is_discarded() ? "no JSON" : "no JSON object");
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += (keys.empty() ? "" : " ") + it.key();
  if (keys != "code" && keys != "code data" && keys != "code mesg" && keys != "code data mesg")
    return fail("keys: " + keys);
  if (!j["code"].is_number_integer() || j["code"].get<long>() != r.status)
    return fail("\"code\" is not the HTTP status");
  if (j.dump(4) + "\n" != r.body) return fail("not in the framework's layout");
  return ::testing::AssertionSuccess();
}

}  // namespace orvo::testing
