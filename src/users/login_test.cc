#include "users/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    InstallUms(UMS(ums.addr()));
    RegisterLogin(server.router());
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
  EXPECT_EQ(Ums().ValidateToken(token).user->Login, "ranger");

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
