/*
 * Plays both WeChat hosts from one handler, serve, which records the request, prefers a fixed
 * answer, then checks the method and routes by path. The flows build on each other: the two POSTs
 * need a token from /cgi-bin/token, and a code from the authorisation page or IssueCode is traded
 * once for an openid. The state behind these flows is guarded by mu_. Hold parks template sends
 * inside serve until Release.
 */
#include "testing/wxfake/wx_fake.h"

#include "core/localtime.h"
#include "testing/fakereply/fake_reply.h"

namespace orvo::testing {
namespace {

using Json = nlohmann::json;

void refuse(http::ResponseWriter& w, int errcode, std::string_view errmsg) {
  ReplyJson(w, Json{{"errcode", errcode}, {"errmsg", errmsg}});
}

}  // namespace

FakeWeChat::FakeWeChat(std::string appid, std::string secret)
    : appid_(std::move(appid)),
      secret_(std::move(secret)),
      server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
  server_.Listen("127.0.0.1", 0);
  server_.Start();
}

// Release comes first: a send still parked by Hold would otherwise keep waiting for its signal
// while the server stops.
FakeWeChat::~FakeWeChat() {
  Release();
  server_.Stop();
}

std::string FakeWeChat::host() const { return "127.0.0.1:" + std::to_string(port()); }

// Expiry is fixed when a token is issued, so tokens already out keep theirs. With 0, a token is
// expired on arrival.
void FakeWeChat::SetTokenLife(int64_t seconds) {
  std::lock_guard lock(mu_);
  life_ = seconds;
}

void FakeWeChat::SetVisitor(std::string openid) {
  std::lock_guard lock(mu_);
  visitor_ = std::move(openid);
}

// serial_ also numbers tokens and messages, so codes are unique but not always consecutive.
std::string FakeWeChat::IssueCode(const std::string& openid) {
  std::lock_guard lock(mu_);
  std::string code = "code-" + std::to_string(++serial_);
  codes_[code] = openid;
  return code;
}

void FakeWeChat::Unfollow(const std::string& openid) {
  std::lock_guard lock(mu_);
  unfollowed_.insert(openid);
}

void FakeWeChat::Answer(const std::string& path, WxAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

void FakeWeChat::Clear() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

void FakeWeChat::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeWeChat::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  released_.notify_all();
}

std::vector<WxRequest> FakeWeChat::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<WxRequest> out;
  for (const WxRequest& r : requests_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

std::string FakeWeChat::MenuBody() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::vector<Json> FakeWeChat::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// The expiry instant itself counts as expired: a token issued at 1000 ms with a life of 2 s passes
// at 2999 and fails at 3000.
bool FakeWeChat::validToken(const std::string& token) const {
  auto it = tokens_.find(token);
  return it != tokens_.end() && NowMs() < it->second;
}

void FakeWeChat::serve(http::ResponseWriter& w, http::Request& r) {
  std::unique_lock lock(mu_);
  http::Values query = r.Query();
  requests_.push_back({r.method, r.path, query, r.body});
  if (auto it = answers_.find(r.path); it != answers_.end()) {
    w.WriteHeader(it->second.status);
    w.Write(it->second.body);
    return;
  }
  // Every other path, known or not, expects GET, so a POST to an unknown path gets 405 and not
  // 404.
  const std::string method =
      r.path == "/cgi-bin/menu/create" || r.path == "/cgi-bin/message/template/send" ? "POST"
                                                                                     : "GET";
  if (r.method != method) return http::PlainError(w, "Method Not Allowed", 405);

  if (r.path == "/cgi-bin/token") {
    if (FirstArg(query, "grant_type") != "client_credential")
      return refuse(w, 40002, "invalid grant_type");
    if (FirstArg(query, "appid") != appid_) return refuse(w, 40013, "invalid appid");
    if (FirstArg(query, "secret") != secret_) return refuse(w, 40125, "invalid appsecret");
    std::string token = "wxtoken-" + std::to_string(++serial_);
    tokens_[token] = NowMs() + life_ * 1000;
    return ReplyJson(w, Json{{"access_token", token}, {"expires_in", life_}});
  }
  if (r.path == "/sns/oauth2/access_token") {
    if (FirstArg(query, "grant_type") != "authorization_code" ||
        FirstArg(query, "appid") != appid_ || FirstArg(query, "secret") != secret_)
      return refuse(w, 40125, "invalid appsecret");
    auto it = codes_.find(FirstArg(query, "code"));
    if (it == codes_.end()) return refuse(w, 40029, "invalid code");
    // Copied out first, because erase invalidates the iterator.
    std::string openid = it->second;
    codes_.erase(it);  // a code serves once
    // This token is not put into tokens_, so the two POSTs refuse it with errcode 40001.
    return ReplyJson(w, Json{{"access_token", "web-" + std::to_string(++serial_)},
                             {"expires_in", 7200},
                             {"openid", openid},
                             {"scope", "snsapi_base"}});
  }
  if (r.path == "/connect/oauth2/authorize") {
    std::string redirect = FirstArg(query, "redirect_uri");
    if (FirstArg(query, "appid") != appid_ || redirect.empty() ||
        FirstArg(query, "response_type") != "code" || FirstArg(query, "scope") != "snsapi_base")
      return http::PlainError(w, "bad authorisation request", 400);
    std::string code = "code-" + std::to_string(++serial_);
    // Bound to the visitor of this moment; a later SetVisitor does not change it.
    codes_[code] = visitor_;
    w.Header().Set("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                   "code=" + code + "&state=" + FirstArg(query, "state"));
    w.WriteHeader(302);
    return;
  }
  if (r.path == "/cgi-bin/menu/create" || r.path == "/cgi-bin/message/template/send") {
    if (!validToken(FirstArg(query, "access_token")))
      return refuse(w, 40001, "invalid credential, access_token is invalid or not latest");
    // With exceptions off, bad JSON comes back as a discarded value, which the next line tests.
    Json body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse(w, 47001, "data format error");
    if (r.path == "/cgi-bin/menu/create") {
      menu_ = r.body;
      return refuse(w, 0, "ok");
    }
    // Waiting gives up mu_, so Release, Unfollow and other requests can go on meanwhile. The token
    // was checked before the wait and is not checked again, while the unfollowed set is read after
    // it, so an Unfollow during the hold still counts.
    released_.wait(lock, [this] { return !held_; });
    std::string touser = body.value("touser", "");
    if (unfollowed_.count(touser)) return refuse(w, 43004, "require subscribe");
    messages_.push_back(body);
    return ReplyJson(w, Json{{"errcode", 0}, {"errmsg", "ok"}, {"msgid", ++serial_}});
  }
  http::PlainError(w, "404 page not found", 404);
}

}  // namespace orvo::testing
