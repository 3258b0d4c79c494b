#pragma once
// A stand-in for WeChat, served by our own HTTP server on 127.0.0.1. One server plays both
// WeChat hosts (point `wx_api_host` and `wx_auth_host` at `host()`, `wx_scheme` at http):
//
// API host (JSON replies; a refusal is {"errcode": n, "errmsg": "..."}):
//   GET  /cgi-bin/token?appid=&grant_type=client_credential&secret=
//        {"access_token", "expires_in"} for the configured app, else errcode 40125
//   POST /cgi-bin/menu/create?access_token=         body: the menu; {"errcode": 0, ...}
//   POST /cgi-bin/message/template/send?access_token=
//        body: the message; errcode 43004 for a user who unfollowed, else {"errcode": 0, ...}
//   GET  /sns/oauth2/access_token?appid=&code=&grant_type=authorization_code&secret=
//        {"openid", ...} for a code it handed out (each code serves once), else errcode 40029
//   The two POSTs refuse a token the fake did not issue or that expired with errcode 40001.
//
// Authorisation host:
//   GET  /connect/oauth2/authorize?appid=&redirect_uri=&response_type=code&scope=snsapi_base
//        &state=   302 to redirect_uri with "code" and "state" added, the code standing for
//                  the current visitor (`SetVisitor`)
//
// Tests set the token life, issue codes, mark users as unfollowed, make any path answer with
// a fixed status and body, hold template sends until released, and inspect every request.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "http/http.h"
#include "server/server.h"

namespace orvo::testing {

// One request as the fake received it.
struct WxRequest {
  std::string method, path;
  http::Values query;
  std::string body;
};

// A fixed answer for every request to one path.
struct WxAnswer {
  int status = 200;
  std::string body;
};

class FakeWeChat {
 public:
  // Serves on a free loopback port until destroyed; knows the app `appid` with `secret`.
  FakeWeChat(std::string appid, std::string secret);
  ~FakeWeChat();

  uint16_t port() const { return server_.port(); }
  // "127.0.0.1:<port>", the form `wx_api_host` and `wx_auth_host` take.
  std::string host() const;

  // The "expires_in" of access tokens issued from now on (default 7200 s).
  void SetTokenLife(int64_t seconds);
  // Codes that the authorisation page hands out from now on stand for `openid`.
  void SetVisitor(std::string openid);
  // A code that /sns/oauth2/access_token turns into `openid` once.
  std::string IssueCode(const std::string& openid);
  // Template messages to `openid` are refused with errcode 43004.
  void Unfollow(const std::string& openid);
  // From now on every request to `path` gets `answer`; `Clear` undoes all of them.
  void Answer(const std::string& path, WxAnswer answer);
  void Clear();
  // Template sends wait from now on until `Release`.
  void Hold();
  void Release();

  // Every request received so far, oldest first; `path` only those to that path.
  std::vector<WxRequest> Requests(const std::string& path = {}) const;
  // The body of the last menu created, as sent; "" when none.
  std::string MenuBody() const;
  // The template messages accepted so far, in order.
  std::vector<nlohmann::json> Messages() const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  // Whether `token` was issued here and has not expired; called with mu_ held.
  bool validToken(const std::string& token) const;

  const std::string appid_, secret_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;                         // guarded by mu_
  int64_t life_ = 7200;                       // guarded by mu_
  std::string visitor_;                       // guarded by mu_
  std::map<std::string, int64_t> tokens_;     // token -> expiry (ms); guarded by mu_
  std::map<std::string, std::string> codes_;  // code -> openid; guarded by mu_
  std::set<std::string> unfollowed_;          // guarded by mu_
  std::map<std::string, WxAnswer> answers_;   // guarded by mu_
  std::vector<WxRequest> requests_;           // guarded by mu_
  std::string menu_;                          // guarded by mu_
  std::vector<nlohmann::json> messages_;      // guarded by mu_
  int serial_ = 0;                            // guarded by mu_
  server::Server server_;
};

}  // namespace orvo::testing
