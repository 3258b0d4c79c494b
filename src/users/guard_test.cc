#include "users/guard.h"

#include <gtest/gtest.h>

#include <optional>

#include "endpoint/security.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/ums/fake_ums.h"
#include "users/token.h"
#include "users/ums.h"

namespace orvo::users {
namespace {

using orvo::testing::FakeUms;
using orvo::testing::HttpResult;
using namespace std::chrono_literals;

// A guarded endpoint that answers with the login of the UMS user in the context, or null.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ums.AddAccount({7, "ranger", "护林员", "s3cret", "13800000001"});
    guard.emplace(NetRange(), endpoint::HostNames(), tokens, UMS(ums.addr()));
    serve(server, *guard);
  }

  // Registers the endpoints on `on` behind `with`.
  static void serve(orvo::testing::EndpointServer& on, const Guard& with) {
    using namespace endpoint;
    const GuardAction ValidateToken = with.Action();
    auto api = New("/api/guarded");
    api->Handle(Handler("GET").Actions(
        {ValidateToken, [](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
           const User* user = args.GetContext<User>("_user");
           return Reply::OK(user ? Json(user->Login) : Json());
         }}));
    // A method that takes large bodies and tells how much of one it read.
    api->Handle(Handler("POST").Actions(
        {ValidateToken, [](Args&, http::ResponseWriter&, http::Request& r) -> ActionResult {
           return Reply::OK(r.body.size());
         }}));
    api->BodyLimit(64 << 20);
    Register(api, {&on.router()});
    auto strict = New("/api/strict");
    strict->Handle(
        Handler("GET")
            .WithParams({Param::Text("net").IsRequired()})
            .Actions({ValidateToken, [](Args& args, http::ResponseWriter&, http::Request&) {
                        return ActionResult(Reply::OK(args.Get<std::string>("net")));
                      }}));
    Register(strict, {&on.router()});
    auto caller = New("/api/caller");
    caller->Handle(Handler("GET").Actions(
        {ValidateToken, [with](Args& args, http::ResponseWriter&, http::Request& r) {
           return ActionResult(Reply::OK(CallerOf(with, args, r)));
         }}));
    Register(caller, {&on.router()});
  }

  // A request that a trusted proxy (loopback) forwards for an outside client.
  HttpResult outside(std::string query, std::vector<std::string> headers = {}) {
    headers.push_back("X-Forwarded-For: 203.0.113.9");
    return server.Get("/api/guarded" + query, headers);
  }
  size_t umsCalls() const { return ums.Requests().size() - 1; }  // less the realm lookup

  FakeUms ums;
  const Token tokens;
  std::optional<Guard> guard;
  orvo::testing::EndpointServer server;
};

TEST_F(GuardTest, TrustedNetworksNeedNoToken) {
  for (auto headers :
       std::vector<std::vector<std::string>>{{}, {"X-Forwarded-For: 127.0.0.2, ::1"}}) {
    auto r = server.Get("/api/guarded", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(endpoint::Json::parse(r.body)["data"], nullptr);
  }
  EXPECT_EQ(umsCalls(), 0u);
}

TEST_F(GuardTest, TheCallerIsTheUserOfTheToken) {
  const std::string own = tokens.New(13800000001, Clock::now() + 1h);
  const std::string outsider = "X-Forwarded-For: 203.0.113.9";
  const struct {
    std::string query;
    std::vector<std::string> headers;
    std::string caller;
  } cases[] = {
      {"", {outsider, "Cookie: t=" + ums.IssueToken("ranger")}, "ranger"},
      {"", {outsider, "Authorization: Bearer " + own}, "13800000001"},
      {"", {outsider, "Cookie: t=" + own}, "13800000001"},
      {"?t=" + own, {outsider}, "13800000001"},
      {"", {outsider, "X-T: " + own}, "13800000001"},
      {"", {}, ""},  // loopback passes without a token, naming nobody
  };
  for (const auto& c : cases) {
    HttpResult r = server.Get("/api/caller" + c.query, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(endpoint::Json::parse(r.body)["data"], c.caller)
        << (c.headers.empty() ? "loopback" : c.headers.back()) << c.query;
  }
}

TEST_F(GuardTest, EveryForwardedLineIsJudged) {
  // A proxy that appends its own line after an empty one sent by the client.
  std::string out =
      orvo::testing::RawExchange(server.port(),
                                 "GET /api/guarded HTTP/1.1\r\nHost: x\r\nX-Forwarded-For:\r\n"
                                 "X-Forwarded-For: 198.51.100.4\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 401") << out;
}

TEST_F(GuardTest, OwnTokensPassWithoutTheService) {
  std::string token = tokens.New(13800000001, Clock::now() + 1h);
  for (auto r : {outside("?t=" + token), outside("", {"Cookie: t=" + token}),
                 outside("", {"X-T: " + token})}) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(endpoint::Json::parse(r.body)["data"], nullptr);
  }
  EXPECT_EQ(umsCalls(), 0u);
}

TEST_F(GuardTest, UmsTokensPassWithTheUser) {
  std::string token = ums.IssueToken("ranger");
  auto r = outside("", {"Cookie: t=" + token});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(endpoint::Json::parse(r.body)["data"], "ranger");
  ASSERT_EQ(umsCalls(), 1u);
  EXPECT_EQ(ums.Requests().back().target, "/api/um/token/verify?t=" + token);
}

TEST_F(GuardTest, WhatTheHeadTellsBeforeTheBodyIsRead) {
  using enum endpoint::HeadVerdict;
  const std::string own = tokens.New(1, Clock::now() + 1h);
  const std::string outsider = "203.0.113.9:4711", local = "127.0.0.1:4711";
  struct Case {
    std::string remote;
    std::vector<std::string> headers;  // "Name: value"
    std::string query;
    endpoint::HeadVerdict verdict;
  } cases[] = {
      {outsider, {}, "", kRefuses},
      {outsider, {"Cookie: a=1; t=" + own}, "", kPasses},
      {outsider, {}, "x=1&T=" + own, kPasses},
      {outsider, {"X-T: " + own}, "", kPasses},
      {outsider, {"Cookie: t=" + own}, "t=other", kUndecided},  // the query's token counts
      {outsider, {"Cookie: t=other"}, "", kUndecided},
      {local, {"Host: 127.0.0.1:3240"}, "", kPasses},
      {local, {"Host: localhost"}, "", kPasses},
      {local, {"Host: 127.0.0.1", "X-Forwarded-For: 198.51.100.7"}, "", kRefuses},
      {local, {"Host: rebind.example:3240"}, "", kRefuses},
      {local, {"Host: rebind.example:3240", "X-T: " + own}, "", kPasses},
  };
  for (const Case& c : cases) {
    http::Request head;
    head.method = "POST";
    head.remote_addr = c.remote;
    head.raw_query = c.query;
    for (const std::string& h : c.headers)
      head.header.Add(h.substr(0, h.find(':')), h.substr(h.find(':') + 2));
    EXPECT_EQ(guard->Action().JudgeHead(head), c.verdict)
        << c.remote << " " << c.query << " " << (c.headers.empty() ? "" : c.headers[0]);
  }
}

TEST_F(GuardTest, BodiesOfRefusedRequestsAreNotRead) {
  auto post = [&](std::string body, std::vector<std::string> headers) {
    headers.push_back("X-Forwarded-For: 203.0.113.9");
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return server.Fetch({"POST", "/api/guarded", headers, std::move(body)});
  };
  // No token in the head: the large body is left unread, and the answer is the guard's.
  HttpResult refused = post(std::string(10 << 20, 'a'), {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\n    \"code\": 401,\n    \"mesg\": \"token无效或已过期\"\n}\n");
  // A small body is read: its token field lets the request through.
  const std::string own = tokens.New(1, Clock::now() + 1h);
  HttpResult small = post("t=" + own, {});
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(endpoint::Json::parse(small.body)["data"], 2 + own.size());
  // A valid own token in the head: the whole body is read.
  HttpResult passed = post(std::string(2 << 20, 'a'), {"Cookie: t=" + own});
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(endpoint::Json::parse(passed.body)["data"], 2 << 20);
  // A token only the service can judge: bodies of up to the usual limit until it has.
  EXPECT_EQ(post(std::string(2 << 20, 'a'), {"Cookie: t=" + ums.IssueToken("ranger")}).status, 413);
}

TEST_F(GuardTest, TrustNeedsOneOfTheServiceNames) {
  for (std::string host : {"127.0.0.1:1", "[::1]:1", "localhost:8080", "LocalHost."}) {
    auto r = server.Get("/api/guarded", {"Host: " + host});
    EXPECT_EQ(r.status, 200) << host;
  }
  // A name the service does not know: a page that rebound it to this address gets nowhere
  // without a token, and the answer says why.
  auto rebound = server.Get("/api/guarded", {"Host: rebind.example:3240"});
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(endpoint::Json::parse(rebound.body)["mesg"],
            "主机名'rebind.example:3240'不是本服务的名称（server.hosts）");
  EXPECT_EQ(umsCalls(), 0u);
  std::string own = tokens.New(1, Clock::now() + 1h);
  EXPECT_EQ(server.Get("/api/guarded", {"Host: rebind.example:3240", "X-T: " + own}).status, 200);
  orvo::testing::EndpointServer named;
  serve(named, Guard(NetRange(), endpoint::HostNames({"orvo.example", " Station-7 "}), tokens,
                     guard->Ums()));
  for (std::string host : {"ORVO.example:8080", "orvo.example.", "station-7"})
    EXPECT_EQ(named.Get("/api/guarded", {"Host: " + host}).status, 200) << host;
  EXPECT_EQ(named.Get("/api/guarded", {"Host: orvo.example.evil"}).status, 421);
}

TEST_F(GuardTest, TheGuardComesBeforeTheParametersAndHeadAfterIt) {
  // An outside caller learns nothing of the parameters, nor by HEAD of what GET would give.
  EXPECT_EQ(outside("").status, 401);
  EXPECT_EQ(server.Fetch({"HEAD", "/api/guarded", {"X-Forwarded-For: 203.0.113.9"}}).status, 401);
  EXPECT_EQ(server.Get("/api/strict", {"X-Forwarded-For: 203.0.113.9"}).status, 401);
  const std::string own = tokens.New(1, Clock::now() + 1h);
  auto missing = server.Get("/api/strict", {"X-Forwarded-For: 203.0.113.9", "X-T: " + own});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(endpoint::Json::parse(missing.body)["mesg"], "missing required argument 'net'");
  // The token may be one of the arguments that arrived, and a declared parameter still works.
  auto passed = server.Get("/api/strict?net=N1&t=" + own, {"X-Forwarded-For: 203.0.113.9"});
  EXPECT_EQ(endpoint::Json::parse(passed.body)["data"], "N1");
}

TEST_F(GuardTest, EverythingElseIsRefused) {
  std::string expired = tokens.New(1, Clock::now() - 1s);
  for (std::string query : {std::string(), "?t=" + expired, std::string("?t=nonsense")}) {
    SCOPED_TRACE(query);
    auto r = outside(query);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\n    \"code\": 401,\n    \"mesg\": \"token无效或已过期\"\n}\n");
  }
  EXPECT_EQ(umsCalls(), 3u);

  // A service that cannot answer is a failure of the request, not a refusal.
  ums.Answer("/api/um/token/verify", {500, ""});
  EXPECT_EQ(outside("?t=x").status, 500);
}

}  // namespace
}  // namespace orvo::users
