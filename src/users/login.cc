#include "users/login.h"

#include "endpoint/api.h"
#include "users/ums.h"

namespace orvo::users {

void RegisterLogin(endpoint::Router& router) {
  using namespace endpoint;

  auto login = New("/api/login");
  login->Handle(Handler("POST").Help("登录").Actions(
      {[](Args& args, http::ResponseWriter& w, http::Request& r) -> ActionResult {
        // No parameter is declared: every gathered argument goes to the service.
        User user = Ums().Login(args.Extra());
        SetCookie(w, r, "t", user.Token);
        return Reply::OK(user);
      }}));
  Register(login, {&router});

  auto spec = New("/api/login/spec");
  spec->Handle(Handler("GET")
                   .Help("获取登录方式和字段")
                   .Actions({[](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
                     return Reply::OK(Ums().LoginSpec());
                   }}));
  Register(spec, {&router});

  // Every code is a text message somebody pays for and a phone that rings: a client gets a
  // few at once, then one a minute.
  auto otpLimit = std::make_shared<RateLimiter>(1.0 / 60, 5, /*per_client=*/true);
  auto otp = New("/api/um/otp");
  otp->Handle(Handler("POST")
                  .Help("发送短信验证码")
                  .Limit(otpLimit)
                  .WithParams({Param::Text("mobile").IsRequired("请输入手机号")})
                  .Actions({[](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
                    Ums().SendOtp(args.Get<std::string>("mobile"), "login");
                    return Reply::Msg(200, "验证码已发送");
                  }}));
  Register(otp, {&router});
}

}  // namespace orvo::users
