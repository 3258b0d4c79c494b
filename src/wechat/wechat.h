#pragma once
// The back end of the WeChat official account:
//   GET  /api/wx          WeChat's server verification: echoes "echostr" when "signature"
//                         is the SHA-1 of the sorted timestamp, nonce and `wx_token`
//   GET  /api/wxauth      turns a web-authorisation code into the user's openid and
//                         redirects: to registration, to the waiting page, or (enabled users,
//                         with an own token cookie "t") to the dashboard
//   POST /api/register    binds an openid to the signed-in user-management account
//   GET  /api/wx/report   loopback only: pushes the report message to every enabled user
//                         in a background task and answers at once; while a report runs, a
//                         call answers the same and starts no other (`Account::StopReports`
//                         ends it)
// and the one-shot menu creation of `orvo -wxmenu`.
//
// WeChat is reached at `wx_scheme`://`wx_api_host` (API) and `wx_auth_host` (the web
// authorisation page that menu and report links open). Every call has a 60 s timeout. Failure
// texts carry WeChat's codes and messages, never the app secret or an access token.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "endpoint/router.h"
#include "httpc/http_do.h"
#include "storage/db.h"
#include "users/guard.h"

namespace orvo::wechat {

// The official account's settings (configuration keys `wx_token`, `wx_appid`, `wx_secret`,
// `wx_redirect`, `wx_template_id`, `wx_api_host`, `wx_auth_host`, `wx_scheme`).
struct Settings {
  std::string token, appid, secret;
  std::string redirect;  // this system's public base URL, where WeChat users are sent back
  std::string template_id;
  // Where WeChat is reached: the API host, the web-authorisation host (each a host name,
  // optionally with ":port") and the scheme of both.
  std::string api_host = "api.weixin.qq.com";
  std::string auth_host = "open.weixin.qq.com";
  std::string scheme = "https";
};

// SHA-1 of the bytes of `text` as 40 lower-case hexadecimal digits.
std::string Sha1(std::string_view text);

struct AccountState;

// The official account under its settings, with its cached access token and its report run.
// Built by the entry point from the configuration; safe for concurrent callers. Destroying it
// stops the report run under way (`StopReports`).
class Account {
 public:
  // No reply of WeChat may be larger than `reply_limit` bytes.
  explicit Account(Settings settings = {}, uint64_t reply_limit = httpc::kReplyLimit);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The cached WeChat access token, fetched anew when the cache is empty or the token expires
  // within 120 s. A reader sees a token with its own expiry, and only one caller at a time
  // fetches. Raises "code: <status>\nmesg:<status text>" for an HTTP status other than 200
  // and "code: <errcode>\nmesg:<errmsg>" for a refusal.
  std::string getWxAsscessToken();

  // The web-authorisation link that leads a WeChat user to `redirect` with a code.
  std::string getViewUrl(const std::string& redirect) const;

  // Creates the account's menu (two entries that open /api/wxauth through the authorisation
  // page) and prints "设置菜单成功". Raises "code: <n>\n, mesg: <text>" when WeChat refuses.
  void CreateMenu();

  // Pushes the report message to `openid` and logs "模板消息推送成功" or "模板消息推送失败"
  // (with the failure as attribute "error"); never raises.
  void sendReport(const std::string& openid);

  // Sends the account's template message to `openid` with `keyword1` (what happened) and
  // `keyword2` (when); raises as the report does when WeChat refuses or cannot be reached.
  void SendMessage(const std::string& openid, const std::string& keyword1,
                   const std::string& keyword2);

  // Ends the report run under way, if any, at a clean stop of the process: the run sends no
  // further message, this waits for the message under way (each call to WeChat ends within
  // its timeout) and logs how many users the run left out. A later /api/wx/report starts a
  // new run.
  void StopReports();

  // Blocks until the report run under way, if any, has ended (tests).
  void WaitForReports();

 private:
  friend void RegisterWechat(endpoint::Router&, std::shared_ptr<Account>, const users::Guard&,
                             storage::DB);
  std::shared_ptr<AccountState> state_;
};

// What the users table says about an openid.
enum class UserState { kNotRegistered, kWaiting, kEnabled };
struct UserInfo {
  UserState state = UserState::kNotRegistered;
  uint64_t phone = 0;
};
UserInfo checUser(const std::string& openid, storage::Operator& db);

// Binds `openid` to the account `login` (stored as the phone number) named `name` in one
// transaction: a new openid is stored enabled; a stored one is left as it is. Returns the
// openid's state afterwards (enabled or waiting).
UserState registerUser(const std::string& openid, const std::string& login, const std::string& name,
                       storage::Pool& db);

// Registers /api/wx, /api/wxauth, /api/register and /api/wx/report of `account` with `router`:
// the first three behind `guard`, whose tokens the web log-in hands out; the users are kept in
// the server database `db`.
void RegisterWechat(endpoint::Router& router, std::shared_ptr<Account> account,
                    const users::Guard& guard, storage::DB db);

}  // namespace orvo::wechat
