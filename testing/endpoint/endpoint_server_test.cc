// The envelope check against replies written by the framework and by hand.

#include "testing/endpoint/endpoint_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/reply.h"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;

// Answers every request with `body` as `type` and `status`.
http::HttpHandler answer(int status, std::string type, std::string body) {
  // The handler copies status, type and body, since it runs after the arguments of this call are
  // gone.
  return [=](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", type);
    w.WriteHeader(status);
    w.Write(body);
  };
}

TEST(EnvelopeTest, FrameworkRepliesPassAndOthersAreNamed) {
  EndpointServer server;
  // The handler keeps its own copy of the reply, so one route can emit it for as many requests as
  // arrive.
  auto emit = [](endpoint::Reply reply) {
    return [reply](http::ResponseWriter& w, http::Request&) { reply.Emit(w); };
  };
  server.router().Handle("/ok", emit(endpoint::Reply::OK({{"n", 1}})));
  server.router().Handle("/mesg", emit(endpoint::Reply::Msg(404, "设备不存在")));
  server.router().Handle("/both", emit(endpoint::Reply::OK("x").WithMesg("m")));
  const std::string json = "application/json";
  // Valid JSON with the right code and key order, but on one line without indentation, so that
  // only the layout can be refused.
  server.router().Handle("/compact", answer(200, json, R"({"code":200,"data":1})"));
  // The layout is the accepted one here; the body says 200 while the response goes out as 500.
  server.router().Handle("/status", answer(500, json, "{\n    \"code\": 200\n}\n"));
  server.router().Handle("/order",
                         answer(200, json, "{\n    \"data\": 1,\n    \"code\": 200\n}\n"));
  server.router().Handle("/extra", answer(200, json, "{\n    \"code\": 200,\n    \"x\": 1\n}\n"));
  server.router().Handle("/text", answer(200, json, "code 200"));
  server.router().Handle("/type", answer(200, "text/plain", "{\n    \"code\": 200\n}\n"));

  for (const char* path : {"/ok", "/mesg", "/both"}) EXPECT_TRUE(IsEnvelope(server.Get(path)));
  EXPECT_EQ(Envelope(server.Get("/mesg"))["mesg"], "设备不存在");

  // Each reply departs from the envelope in one main way, and the text beside it is the part of
  // the failure message that must name that departure.
  const std::pair<const char*, const char*> refused[] = {
      {"/compact", "not in the framework's layout"},
      {"/status", "\"code\" is not the HTTP status"},
      {"/order", "keys: data code"},
      {"/extra", "keys: code x"},
      {"/text", "no JSON"},
      {"/type", "Content-Type \"text/plain\""},
  };
  for (const auto& [path, why] : refused) {
    ::testing::AssertionResult r = IsEnvelope(server.Get(path));
    // The path is added to the output because a loop over cases would otherwise not show which one
    // failed.
    EXPECT_FALSE(r) << path;
    EXPECT_THAT(r.message(), HasSubstr(why)) << path;
  }
}

TEST(EndpointServerTest, FormsAndJsonArriveWithTheirType) {
  EndpointServer server;
  server.router().Handle("/echo", [](http::ResponseWriter& w, http::Request& r) {
    w.Write(r.method + " " + r.header.Get("Content-Type") + " " + r.body);
  });
  // The handler echoes the raw body, so %20 must come back still encoded: the form text is sent as
  // given.
  EXPECT_EQ(server.PostForm("/echo", "a=1&b=x%20y").body,
            "POST application/x-www-form-urlencoded a=1&b=x%20y");
  // The JSON body is expected in compact form, without the indentation that envelopes carry.
  EXPECT_EQ(server.PostJson("/echo", {{"a", 1}}).body, R"(POST application/json {"a":1})");
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace orvo::testing
