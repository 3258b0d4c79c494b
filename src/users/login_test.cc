#include "users/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/format.h"
#include "endpoint/api.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/support/raised.h"
#include "testing/ums/fake_ums.h"
#include "users/ums.h"

namespace orvo::users {
namespace {

using orvo::testing::FakeUms;
using orvo::testing::HttpResult;
using orvo::testing::Raised;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(UmsClient, ChecksAddressAndRealm) {
  FakeUms ums;
  EXPECT_EQ(Raised([&] { UMS client(""); }), "ums地址未配置");
  EXPECT_EQ(Raised([&] { UMS client("/"); }), "ums地址未配置");

  UMS client(ums.addr() + "/");
  EXPECT_EQ(client.Addr(), ums.addr());
  ASSERT_EQ(ums.Requests().size(), 1u);
  EXPECT_EQ(ums.Requests()[0].target, "/api/um/realm?q=orvo");

  ums.SetRealms({"other"});
  EXPECT_EQ(Raised([&] { UMS other(ums.addr()); }), "ums未配置ORVO域");
  ums.Answer("/api/um/realm", {200, R"({"code": 403, "mesg": "无权查询"})"});
  EXPECT_EQ(Raised([&] { UMS other(ums.addr()); }), "无权查询");
  ums.Answer("/api/um/realm", {502, "bad gateway"});
  EXPECT_EQ(Raised([&] { UMS other(ums.addr()); }), "502 Bad Gateway");
}

// The log-in endpoints on a real server, in front of the fake service.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ums.AddAccount({7, "ranger", "护林员", "s3cret", "13800000001"});
    RegisterLogin(server.router(), UMS(ums.addr()));
  }

  HttpResult post(const std::string& path, const std::string& form,
                  std::vector<std::string> headers = {}) {
    return server.PostForm(path, form, std::move(headers));
  }
  static endpoint::Json json(const HttpResult& r) {
    return orvo::testing::Envelope<endpoint::Json>(r);
  }

  FakeUms ums;
  orvo::testing::EndpointServer server;
};

TEST_F(LoginTest, PasswordLogInSetsTheTokenCookie) {
  // A client's own realm does not replace ours.
  auto r = post("/api/login", "login=ranger&password=s3cret&realm=elsewhere");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json(r);
  std::string token = body["data"]["token"];
  EXPECT_EQ(body["data"].dump(),
            R"({"id":7,"login":"ranger","name":"护林员","token":")" + token + R"("})");
  EXPECT_EQ(r.header.Get("Set-Cookie"), "t=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(UMS(ums.addr()).ValidateToken(token).user->Login, "ranger");

  auto sent = ums.Requests()[1];
  EXPECT_EQ(sent.path, "/api/um/login");
  EXPECT_EQ(sent.form["realm"], std::vector<std::string>{"orvo"});
  EXPECT_EQ(sent.form["password"], std::vector<std::string>{"s3cret"});
}

TEST_F(LoginTest, RefusalsSetNoCookie) {
  struct Case {
    std::string name;
    std::optional<orvo::testing::UmsAnswer> answer;
    int status;
    std::string mesg;
  } cases[] = {
      {"wrong password", std::nullopt, 401, "用户名或密码错误"},
      {"no user id", orvo::testing::UmsAnswer{200, R"({"code": 200, "data": {"id": 0}})"}, 403,
       "ums认证失败"},
      {"100% refusal", orvo::testing::UmsAnswer{200, R"({"code": 423, "mesg": "100%锁定"})"}, 423,
       "100%锁定"},
      {"no envelope", orvo::testing::UmsAnswer{200, "<html>"}, 500,
       "Request failed due to a technical issue. Please retry later or contact support."},
      {"service failure", orvo::testing::UmsAnswer{503, ""}, 500,
       "Request failed due to a technical issue. Please retry later or contact support."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ums.Clear();
    if (c.answer) ums.Answer("/api/um/login", *c.answer);
    auto r = post("/api/login", "login=ranger&password=wrong");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json(r)["code"], c.status);
    EXPECT_EQ(json(r)["mesg"], c.mesg);
    EXPECT_FALSE(r.header.Has("Set-Cookie"));
  }
}

TEST_F(LoginTest, SmsCodeLogIn) {
  auto missing = post("/api/um/otp", "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json(missing)["mesg"], "请输入手机号");
  EXPECT_EQ(ums.Requests().size(), 1u);  // only the realm lookup: the service was not asked

  auto unknown = post("/api/um/otp", "mobile=13900000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json(unknown)["mesg"], "手机号未注册");

  auto sent = post("/api/um/otp", "mobile=13800000001");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, "{\n    \"code\": 200,\n    \"mesg\": \"验证码已发送\"\n}\n");
  EXPECT_EQ(
      ums.Requests().back().form,
      (http::Values{{"mobile", {"13800000001"}}, {"purpose", {"login"}}, {"realm", {"orvo"}}}));
  std::string code = ums.LastOtp("13800000001");
  ASSERT_EQ(code.size(), 6u);

  auto r = post("/api/login", "mobile=13800000001&otp=" + code);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["data"]["id"], 7);
  EXPECT_THAT(r.header.Get("Set-Cookie"), StartsWith("t=ums-"));

  // A body that is no envelope is the service failing, not a refusal to pass on as success.
  ums.Answer("/api/um/otp", {200, "sent"});
  EXPECT_EQ(post("/api/um/otp", "mobile=13800000001").status, 500);
}

TEST_F(LoginTest, SmsCodesAreLimitedPerClient) {
  size_t asked = ums.Requests().size();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/api/um/otp", "mobile=13800000001").status, 200);
  ::testing::internal::CaptureStderr();
  auto refused = post("/api/um/otp", "mobile=13800000001");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(ums.Requests().size(), asked + 5);  // the sixth never reached the service
}

// A request that a proxy on this machine forwards for the client at `address`.
std::vector<std::string> from(const std::string& address) {
  return {"X-Forwarded-For: " + address};
}

TEST_F(LoginTest, SmsCodesAreLimitedPerNumberWhoeverAsks) {
  ums.AddAccount({8, "warden", "管护员", "", "13800000002"});
  ::testing::internal::CaptureStderr();
  std::vector<long> statuses;
  for (int i = 1; i <= 20; ++i)
    statuses.push_back(
        post("/api/um/otp", "mobile=13800000001", from(Sprintf("198.51.100.%d", i))).status);
  // The same number written otherwise is the same number.
  auto spaced = post("/api/um/otp", "mobile=138%200000%200001", from("198.51.100.21"));
  auto other = post("/api/um/otp", "mobile=13800000002", from("198.51.100.1"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  std::vector<long> want(20, 429);
  std::fill_n(want.begin(), 5, 200);
  EXPECT_EQ(statuses, want);
  EXPECT_EQ(spaced.status, 429);
  EXPECT_EQ(json(spaced)["mesg"], "验证码发送过于频繁，请稍后再试");
  EXPECT_EQ(other.status, 200);  // another number is not held back
  size_t sent = 0;
  for (const auto& request : ums.Requests()) sent += request.path == "/api/um/otp";
  EXPECT_EQ(sent, 6u);
  EXPECT_THAT(log, HasSubstr("login: too many codes for 138****0001, refused 198.51.100.6"));
}

// Failed log-ins are counted per client address and per account; log-ins that succeed and
// attempts the service could not judge are not.
TEST_F(LoginTest, FailedLogInsAreLimitedPerClientAndPerAccount) {
  for (int i = 1; i <= 12; ++i)
    ums.AddAccount({100u + i, Sprintf("user%d", i), "", "right", Sprintf("1390000%04d", i)});
  ::testing::internal::CaptureStderr();
  auto statuses = [&](int n, const std::function<HttpResult(int)>& attempt) {
    std::vector<long> out;
    for (int i = 1; i <= n; ++i) out.push_back(attempt(i).status);
    return out;
  };
  std::vector<long> tenThenRefused(12, 429);
  std::fill_n(tenThenRefused.begin(), 10, 401);

  // One address guessing the passwords of many accounts.
  const size_t asked = ums.Requests().size();
  EXPECT_EQ(statuses(12,
                     [&](int i) {
                       return post("/api/login", Sprintf("login=user%d&password=guess", i),
                                   from("203.0.113.1"));
                     }),
            tenThenRefused);                     // user11 and user12 were not tried
  EXPECT_EQ(ums.Requests().size(), asked + 10);  // the refused ones never reached the service
  auto refused = post("/api/login", "login=user12&password=right", from("203.0.113.1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(json(refused)["mesg"], "登录失败次数过多，请稍后再试");

  // Many addresses guessing the password of one account, by name or by mobile number; then
  // its owner waits too.
  for (const char* account : {"login=user12&password=", "mobile=13900000002&otp="}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(statuses(12,
                       [&](int i) {
                         return post("/api/login", account + std::string("guess"),
                                     from(Sprintf("198.51.100.%d", i)));
                       }),
              tenThenRefused);
  }
  EXPECT_EQ(post("/api/login", "login=user12&password=right", from("192.0.2.1")).status, 429);

  // Log-ins that succeed, and attempts the service could not judge, leave the limits alone.
  EXPECT_EQ(statuses(12,
                     [&](int) {
                       return post("/api/login", "login=user3&password=right", from("192.0.2.2"));
                     }),
            std::vector<long>(12, 200));
  ums.Answer("/api/um/login", {503, ""});
  EXPECT_EQ(statuses(12,
                     [&](int) {
                       return post("/api/login", "login=user4&password=guess", from("192.0.2.3"));
                     }),
            std::vector<long>(12, 500));
  ums.Clear();
  EXPECT_EQ(post("/api/login", "login=user4&password=right", from("192.0.2.3")).status, 200);
  ::testing::internal::GetCapturedStderr();
}

// More clients than the limiter's table holds: none of them, nor a client that came before
// or after them, is refused while it stays within its own limit.
TEST_F(LoginTest, ClientsWithinTheirLimitAreServedWhileOthersFillTheTable) {
  ums.AddAccount({8, "warden", "管护员", "", "13800000002"});
  EXPECT_EQ(post("/api/um/otp", "mobile=13800000001", from("203.0.113.66")).status, 200);
  // Each asks once, for no number: the limit is taken, then the request is refused with 400.
  const int others = static_cast<int>(endpoint::RateLimiter::kMaxClients) + 100;
  for (int i = 0; i < others; ++i) {
    auto r = post("/api/um/otp", "", from(Sprintf("10.0.%d.%d", i >> 8, i & 255)));
    ASSERT_EQ(r.status, 400) << "client " << i << " of " << others;
  }
  EXPECT_EQ(post("/api/um/otp", "mobile=13800000002", from("203.0.113.7")).status, 200);
  EXPECT_EQ(post("/api/um/otp", "mobile=13800000001", from("203.0.113.66")).status, 200);
}

TEST_F(LoginTest, LoginSpecKeepsStructureAndOmitsEmptyFields) {
  auto r = server.Get("/api/login/spec");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json(r)["data"];
  EXPECT_EQ(data["auths"].size(), 2u);
  EXPECT_EQ(data["auths"][1]["args"][0]["action"].dump(),
            R"({"url":"/api/um/otp","fields":["mobile"],"caption":"获取验证码","cooldown":60})");
  EXPECT_EQ(ums.Requests().back().target, "/api/um/login/spec?realm=orvo");

  ums.Answer("/api/um/login/spec", {200, R"({"code": 200, "data": {
      "ID": 3, "mfa": 1, "extra": true, "auths": [{"id": 1, "type": "password", "args": [
        {"id": "", "icon": "", "type": "", "label": "", "hint": "", "value": "", "action": null,
         "regex": "", "optional": false},
        {"id": "pw", "value": "x", "optional": true,
         "action": {"url": "", "fields": [], "caption": "", "icon": "", "cooldown": 0, "mime": ""}}
      ]}]}})"});
  data = json(server.Get("/api/login/spec"))["data"];
  EXPECT_EQ(data.dump(),
            R"({"id":3,"mfa":1,"fss":0,"auths":[{"id":1,"type":"password","args":[{"id":""},)"
            R"({"id":"pw","value":"x","action":{"url":"","caption":""},"optional":true}]}]})");

  ums.Answer("/api/um/login/spec", {200, R"({"code": 200, "data": {"auths": [{"id": "one"}]}})"});
  EXPECT_EQ(server.Get("/api/login/spec").status, 500);
  ums.Answer("/api/um/login/spec", {200, R"({"code": 404, "mesg": "域不存在"})"});
  auto refused = server.Get("/api/login/spec");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(json(refused)["mesg"], "域不存在");
}

}  // namespace
}  // namespace orvo::users
