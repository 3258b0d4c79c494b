#include "users/guard.h"

#include <gtest/gtest.h>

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
    using namespace endpoint;
    ums.AddAccount({7, "ranger", "护林员", "s3cret", "13800000001"});
    InstallUms(UMS(ums.addr()));
    auto api = New("/api/guarded");
    api->Handle(Handler("GET").Actions(
        {ValidateToken, [](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
           const User* user = args.GetContext<User>("_user");
           return Reply::OK(user ? Json(user->Login) : Json());
         }}));
    Register(api, {&server.router()});
  }

  // A request that a trusted proxy (loopback) forwards for an outside client.
  HttpResult outside(std::string query, std::vector<std::string> headers = {}) {
    headers.push_back("X-Forwarded-For: 203.0.113.9");
    return server.Get("/api/guarded" + query, headers);
  }
  size_t umsCalls() const { return ums.Requests().size() - 1; }  // less the realm lookup

  FakeUms ums;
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

TEST_F(GuardTest, EveryForwardedLineIsJudged) {
  // A proxy that appends its own line after an empty one sent by the client.
  std::string out =
      orvo::testing::RawExchange(server.port(),
                                 "GET /api/guarded HTTP/1.1\r\nHost: x\r\nX-Forwarded-For:\r\n"
                                 "X-Forwarded-For: 198.51.100.4\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 401") << out;
}

TEST_F(GuardTest, OwnTokensPassWithoutTheService) {
  std::string token = TokenService().New(13800000001, Clock::now() + 1h);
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

TEST_F(GuardTest, EverythingElseIsRefused) {
  std::string expired = TokenService().New(1, Clock::now() - 1s);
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
