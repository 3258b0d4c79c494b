#include "users/login.h"

#include <cctype>

#include "endpoint/api.h"
#include "users/ums.h"

namespace orvo::users {

namespace {

// A limiter key taken from text a client chose, bounded so that long texts cannot make the
// limiters' tables large; no real account name or number comes near the bound.
std::string bounded(std::string_view text) { return std::string(text.substr(0, 64)); }

// A mobile number's digits, so that "138 0013 8000" and "13800138000" count as one number.
std::string mobileKey(std::string_view mobile) {
  std::string digits;
  for (char c : mobile)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  return bounded(digits);
}

// A mobile number as the log shows it: "138****8000".
std::string masked(std::string_view mobile) {
  const std::string d = mobileKey(mobile);
  return d.size() < 8 ? "****" : d.substr(0, 3) + "****" + d.substr(d.size() - 4);
}

// The account a log-in names: its field "login" (name and password) or else "mobile" (SMS
// code), as the service's log-in methods call them; "" when it names neither.
std::string accountOf(const http::Values& fields) {
  auto first = [&](const char* name) -> std::string {
    auto it = fields.find(name);
    return it == fields.end() || it->second.empty() ? "" : it->second.front();
  };
  if (std::string login = first("login"); !login.empty()) return "login " + bounded(login);
  if (std::string mobile = mobileKey(first("mobile")); !mobile.empty()) return "mobile " + mobile;
  return {};
}

// Failed log-ins, per client address and per account: ten, then one every 90 s (ten a
// quarter of an hour) for each. Failures are what a guesser produces and a user who knows the
// password does not, so a busy office behind one address is not locked out by its own
// successful log-ins. An attempt holds a token of both buckets while the service judges it,
// so that many attempts at once cannot pass the limit, and gets them back when it succeeds or
// when the service could not judge it.
class FailedLogins {
 public:
  // The attempt may go ahead: a token of each bucket is held for it.
  bool Begin(const std::string& client, const std::string& account) {
    if (!clients_.Allow(client)) return false;
    if (account.empty() || accounts_.Allow(account)) return true;
    clients_.Return(client);
    return false;
  }
  // The attempt did not fail: its tokens are given back.
  void Forgive(const std::string& client, const std::string& account) {
    clients_.Return(client);
    if (!account.empty()) accounts_.Return(account);
  }

 private:
  static constexpr double kRate = 10.0 / (15 * 60);
  static constexpr int kBurst = 10;
  endpoint::RateLimiter clients_{kRate, kBurst, /*per_client=*/true};
  endpoint::RateLimiter accounts_{kRate, kBurst, /*per_client=*/true};
};

}  // namespace

void RegisterLogin(endpoint::Router& router, UMS ums) {
  using namespace endpoint;

  auto failures = std::make_shared<FailedLogins>();
  auto login = New("/api/login");
  login->Handle(Handler("POST").Help("登录").Actions(
      {[failures, ums](Args& args, http::ResponseWriter& w, http::Request& r) -> ActionResult {
        const std::string client = ClientHost(r), account = accountOf(args.Extra());
        if (!failures->Begin(client, account)) {
          Logf("login: refused %s: too many failed log-ins from it or for the account it names",
               client);
          return Reply::Msg(429, "登录失败次数过多，请稍后再试");
        }
        User user;
        try {
          // No parameter is declared: every gathered argument goes to the service.
          user = ums.Login(args.Extra());
        } catch (const Reply&) {
          throw;  // refused: the attempt counts
        } catch (...) {
          failures->Forgive(client, account);  // the service could not judge it
          throw;
        }
        failures->Forgive(client, account);
        SetCookie(w, r, "t", user.Token);
        return Reply::OK(user);
      }}));
  Register(login, {&router});

  auto spec = New("/api/login/spec");
  spec->Handle(Handler("GET")
                   .Help("获取登录方式和字段")
                   .Actions({[ums](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
                     return Reply::OK(ums.LoginSpec());
                   }}));
  Register(spec, {&router});

  // Every code is a text message somebody pays for and a phone that rings: a client gets a
  // few at once, then one a minute; a number gets five an hour, however many clients ask.
  auto otpLimit = std::make_shared<RateLimiter>(1.0 / 60, 5, /*per_client=*/true);
  auto numberLimit = std::make_shared<RateLimiter>(5.0 / 3600, 5, /*per_client=*/true);
  auto otp = New("/api/um/otp");
  otp->Handle(Handler("POST")
                  .Help("发送短信验证码")
                  .Limit(otpLimit)
                  .WithParams({Param::Text("mobile").IsRequired("请输入手机号")})
                  .Actions({[numberLimit, ums](Args& args, http::ResponseWriter&,
                                               http::Request& r) -> ActionResult {
                    const std::string mobile = args.Get<std::string>("mobile");
                    if (!numberLimit->Allow(mobileKey(mobile))) {
                      Logf("login: too many codes for %s, refused %s", masked(mobile),
                           ClientHost(r));
                      return Reply::Msg(429, "验证码发送过于频繁，请稍后再试");
                    }
                    ums.SendOtp(mobile, "login");
                    return Reply::Msg(200, "验证码已发送");
                  }}));
  Register(otp, {&router});
}

}  // namespace orvo::users
