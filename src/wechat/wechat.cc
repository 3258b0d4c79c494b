#include "wechat/wechat.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "endpoint/api.h"
#include "httpc/http_do.h"
#include "logger/logger.h"
#include "users/guard.h"
#include "users/token.h"
#include "users/ums.h"

namespace orvo::wechat {
namespace {

using endpoint::Reply;
// What we send to WeChat: objects with their keys in sorted order.
using SortedJson = nlohmann::json;

constexpr std::chrono::seconds kTimeout{60};
// What stands in a text where a credential was.
constexpr std::string_view kMask = "***";
// A cached token is renewed once its expiry is this close.
constexpr int64_t kRenewMarginMs = 120'000;

// The access-token cache. Token and expiry change together under `mu`; `fetch` lets one
// caller at a time ask WeChat for a new token while the others keep reading.
struct TokenCache {
  std::mutex mu;
  std::string token;   // guarded by mu
  int64_t expiry = 0;  // milliseconds since the epoch; guarded by mu
  std::mutex fetch;

  std::optional<std::string> usable() {
    std::lock_guard lock(mu);
    if (expiry - NowMs() > kRenewMarginMs) return token;
    return std::nullopt;
  }
  void set(std::string t, int64_t e) {
    std::lock_guard lock(mu);
    token = std::move(t);
    expiry = e;
  }
  std::string current() {
    std::lock_guard lock(mu);
    return token;
  }
};

// Whether a report run is under way; at most one is.
struct ReportRun {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;  // guarded by mu
  // guarded by mu: the thread of the run under way, or of the last one until the next starts
  // or a stop takes it. Last: destroyed first, it is stopped and joined while the rest stands.
  std::jthread thread;

  void finish() {
    std::lock_guard lock(mu);
    running = false;
    done.notify_all();
  }
};

}  // namespace

// Everything an account holds: its settings, the access token and the report run.
struct AccountState {
  const Settings settings;
  const uint64_t reply_limit;
  TokenCache tokens;
  ReportRun run;  // last: its thread is stopped and joined while the rest stands
};

namespace {

// `text` with the app secret and the cached access token blotted out: failure texts and log
// entries may quote what WeChat or the transport said, and neither may carry a credential.
std::string redact(AccountState& a, std::string text) {
  for (const std::string& secret : {a.settings.secret, a.tokens.current()}) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

[[noreturn]] void fail(AccountState& a, const std::string& text) { Raise(redact(a, text)); }

// One call to the WeChat API host: `query` URL-encoded with its names in sorted order, a
// non-empty `body` sent as JSON. Any HTTP status is returned; a transport failure raises.
httpc::ClientResponse call(AccountState& a, std::string method, std::string_view path,
                           const http::Values& query, std::string body = {}) {
  httpc::ClientRequest request;
  request.method = std::move(method);
  request.url = Sprintf("%s://%s%s?%s", a.settings.scheme, a.settings.api_host, path,
                        httpc::EncodeForm(query));
  if (!body.empty()) request.contentType = "application/json";
  request.body = std::move(body);
  request.timeout = kTimeout;
  request.reply_limit = a.reply_limit;
  try {
    return httpc::SendRequest(request);
  } catch (const std::exception& e) {
    fail(a, e.what());
  }
}

// The JSON object WeChat answered with. The body is never quoted: it may hold a token.
endpoint::Json replyOf(const httpc::ClientResponse& r, std::string_view path) {
  endpoint::Json j = endpoint::Json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) Raisef("WeChat %s: reply is not a JSON object", path);
  return j;
}

// Member `key` of a reply (any letter case): 0 or "" when absent or null; a value of another
// type raises.
int64_t integer(const endpoint::Json& j, std::string_view key) {
  const endpoint::Json* v = httpc::Member(j, key);
  if (!v || v->is_null()) return 0;
  if (!v->is_number_integer()) Raisef("WeChat reply: %q is not an integer", key);
  return v->get<int64_t>();
}
std::string text(const endpoint::Json& j, std::string_view key) {
  const endpoint::Json* v = httpc::Member(j, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) Raisef("WeChat reply: %q is not a string", key);
  return v->get<std::string>();
}

// The openid behind a web-authorisation code.
std::string authorisedOpenid(AccountState& a, const std::string& code) {
  const Settings& c = a.settings;
  auto r = call(a, "GET", "/sns/oauth2/access_token",
                {{"appid", {c.appid}},
                 {"code", {code}},
                 {"grant_type", {"authorization_code"}},
                 {"secret", {c.secret}}});
  if (r.status != 200) fail(a, Sprintf("code: %d\n mesg: %s", r.status, httpc::StatusText(r)));
  endpoint::Json j = replyOf(r, "/sns/oauth2/access_token");
  if (int64_t err = integer(j, "errcode"); err > 0)
    fail(a, Sprintf("code: %d\n mesg: %s", err, text(j, "errmsg")));
  std::string openid = text(j, "openid");
  if (openid.empty()) Raise("WeChat /sns/oauth2/access_token: reply without openid");
  return openid;
}

std::string accessToken(AccountState& a);
std::string viewUrl(const Settings& c, const std::string& redirect);

// Sends the template message with `keyword1` and `keyword2` to `openid`; raises on a refusal.
void pushTemplate(AccountState& a, const std::string& openid, const std::string& keyword1,
                  const std::string& keyword2) {
  const Settings& c = a.settings;
  std::string token = accessToken(a);
  SortedJson message = {
      {"touser", openid},
      {"url", viewUrl(c, c.redirect + "/api/wxauth?opt=index")},
      {"template_id", c.template_id},
      {"topcolor", "#FF0000"},
      {"data", {{"keyword1", {{"value", keyword1}}}, {"keyword2", {{"value", keyword2}}}}}};
  auto r = call(a, "POST", "/cgi-bin/message/template/send", {{"access_token", {token}}},
                message.dump());
  if (r.status != 200) fail(a, Sprintf("code: %d\nmesg: %s", r.status, httpc::StatusText(r)));
  endpoint::Json j = replyOf(r, "/cgi-bin/message/template/send");
  if (int64_t err = integer(j, "errcode"); err != 0)
    fail(a,
         Sprintf("code: %d\n, mesg: %s", err, err == 43004 ? "用户已取消关注" : text(j, "errmsg")));
}

void pushReport(AccountState& a, const std::string& openid) {
  std::tm now = LocalTm(NowMs() / 1000);
  pushTemplate(a, openid, "Velmora",
               Sprintf("%04d-%02d-%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday));
}

// Sends the report to each of `openids` in turn until all have it or a stop is asked for.
void sendReports(Account& account, const std::stop_token& stop,
                 const std::vector<std::string>& openids) {
  for (size_t i = 0; i < openids.size(); ++i) {
    if (stop.stop_requested()) {
      logger::Log("WeChat report stopped before {{left}} of {{all}} users", "left",
                  openids.size() - i, "all", openids.size());
      return;
    }
    account.sendReport(openids[i]);
  }
}

// Unless a run is under way already, sends the report to each openid that `readOpenids`
// lists (read on the calling thread; a failure there is raised) in turn on a thread of its own.
void startReport(Account& account, ReportRun& run,
                 const std::function<std::vector<std::string>()>& readOpenids) {
  {
    std::lock_guard lock(run.mu);
    if (run.running) return;  // the run under way reaches every enabled user
    run.running = true;
  }
  std::jthread last;  // the thread of the run before, which has ended: joined outside the lock
  try {
    std::vector<std::string> openids = readOpenids();
    std::lock_guard lock(run.mu);
    last = std::move(run.thread);
    run.thread = std::jthread([openids = std::move(openids), &run, &account](std::stop_token stop) {
      Catch([&] { sendReports(account, stop, openids); });
      run.finish();
    });
  } catch (...) {
    run.finish();
    throw;
  }
}

using endpoint::ActionResult;
using endpoint::Args;
using http::Request;
using http::ResponseWriter;

// /api/wx: echoes "echostr" when "signature" is the SHA-1 of timestamp, nonce and `wx_token`
// joined in sorted order; otherwise the response stays empty. The signature is compared in
// constant time, so that the answer's timing tells nothing about the right one.
ActionResult verifyServer(const Settings& c, Args& args, ResponseWriter& w) {
  std::vector<std::string> parts = {args.Get<std::string>("timestamp"),
                                    args.Get<std::string>("nonce"), c.token};
  std::sort(parts.begin(), parts.end());
  std::string expected = Sha1(parts[0] + parts[1] + parts[2]);
  std::string given = args.Get<std::string>("signature");
  if (given.size() == expected.size() &&
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(args.Get<std::string>("echostr"));
  }
  return std::monostate{};
}

// /api/wxauth: redirects the WeChat user behind "code" by the state of the openid.
endpoint::Action webLogin(std::shared_ptr<AccountState> a, users::Token tokens, storage::DB db) {
  return [a, tokens, db](Args& args, ResponseWriter& w, Request& r) -> ActionResult {
    std::string openid = authorisedOpenid(*a, args.Get<std::string>("code"));
    UserInfo user = checUser(openid, *db);
    std::string to = "/index.html";
    if (user.state == UserState::kNotRegistered) {
      // WeChat's openids are URL-safe already; escaping keeps anything else from changing
      // the redirect.
      to = "/reg.html?" + httpc::EncodeForm({{"openid", {openid}}});
    } else if (user.state == UserState::kWaiting) {
      to = "/regcheck.html";
    } else {
      auto expiry = users::Clock::now() + std::chrono::seconds(86400);
      endpoint::SetCookie(w, r, "t", tokens.New(user.phone, expiry));
    }
    w.Header().Set("Location", to);
    w.WriteHeader(302);
    return std::monostate{};
  };
}

// /api/register: binds "openid" to the user-management user the request guard found.
endpoint::Action bindOpenid(storage::DB db) {
  return [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
    const users::User* user = args.GetContext<users::User>("_user");
    if (!user) return Reply::Msg(403, "请先登录");
    UserState state = registerUser(args.Get<std::string>("openid"), user->Login, user->Name, *db);
    if (state == UserState::kEnabled) return Reply::Msg(302, "redirect").WithData("/index.html");
    return Reply::Msg(404, "redirect").WithData("/regcheck.html");
  };
}

// /api/wx/report: starts the report to every enabled user, unless one is under way, and
// answers at once.
endpoint::Action reportAll(std::shared_ptr<Account> account, ReportRun& run, storage::DB db) {
  return [account, &run, db](Args&, ResponseWriter&, Request&) -> ActionResult {
    startReport(*account, run, [&] {
      std::vector<std::string> openids;
      for (const storage::Record& row :
           storage::FetchRows(storage::Query(*db, "SELECT openid FROM orvo_users WHERE valid=1")))
        openids.push_back(row.Str("openid"));
      return openids;
    });
    return Reply(200);
  };
}

}  // namespace

std::string Sha1(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr))
    Raise("sha1 failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

namespace {

std::string accessToken(AccountState& a) {
  TokenCache& cache = a.tokens;
  if (auto token = cache.usable()) return *token;
  std::lock_guard fetching(cache.fetch);
  if (auto token = cache.usable()) return *token;  // fetched while we waited
  const Settings& c = a.settings;
  auto r =
      call(a, "GET", "/cgi-bin/token",
           {{"appid", {c.appid}}, {"grant_type", {"client_credential"}}, {"secret", {c.secret}}});
  if (r.status != 200) fail(a, Sprintf("code: %d\nmesg:%s", r.status, httpc::StatusText(r)));
  endpoint::Json j = replyOf(r, "/cgi-bin/token");
  if (int64_t err = integer(j, "errcode"); err != 0)
    fail(a, Sprintf("code: %d\nmesg:%s", err, text(j, "errmsg")));
  std::string token = text(j, "access_token");
  cache.set(token, NowMs() + integer(j, "expires_in") * 1000);
  return token;
}

std::string viewUrl(const Settings& c, const std::string& redirect) {
  return Sprintf(
      "%s://%s/connect/oauth2/authorize?appid=%s&redirect_uri=%s&response_type=code"
      "&scope=snsapi_base&state=1#wechat_redirect",
      c.scheme, c.auth_host, c.appid, redirect);
}

}  // namespace

Account::Account(Settings settings, uint64_t reply_limit)
    : state_(new AccountState{std::move(settings), reply_limit, {}, {}}) {}

Account::~Account() { StopReports(); }

std::string Account::getWxAsscessToken() { return accessToken(*state_); }

std::string Account::getViewUrl(const std::string& redirect) const {
  return viewUrl(state_->settings, redirect);
}

void Account::CreateMenu() {
  AccountState& a = *state_;
  std::string token = accessToken(a);
  auto entry = [&a](const char* name, const char* opt) {
    return SortedJson{{"name", name},
                      {"type", "view"},
                      {"url", viewUrl(a.settings, a.settings.redirect + "/api/wxauth?opt=" + opt)}};
  };
  SortedJson menu = {{"button", {entry("绑定UMS账号", "register"), entry("监测服务", "index")}}};
  auto r = call(a, "POST", "/cgi-bin/menu/create", {{"access_token", {token}}}, menu.dump() + "\n");
  if (r.status != 200) fail(a, Sprintf("code: %d\n, mesg: %s", r.status, httpc::StatusText(r)));
  endpoint::Json j = replyOf(r, "/cgi-bin/menu/create");
  if (int64_t err = integer(j, "errcode"); err != 0)
    fail(a, Sprintf("code: %d\n, mesg: %s", err, text(j, "errmsg")));
  std::printf("设置菜单成功\n");
  std::fflush(stdout);
}

void Account::sendReport(const std::string& openid) {
  Catch(
      [&] {
        pushReport(*state_, openid);
        logger::Log("模板消息推送成功", "openid", openid);
      },
      [&](std::exception_ptr err) -> std::exception_ptr {
        if (err) logger::Log("模板消息推送失败", "openid", openid, "error", ErrorText(err));
        return nullptr;
      });
}

void Account::SendMessage(const std::string& openid, const std::string& keyword1,
                          const std::string& keyword2) {
  pushTemplate(*state_, openid, keyword1, keyword2);
}

void Account::StopReports() {
  ReportRun& run = state_->run;
  std::jthread thread;
  bool running = false;
  {
    std::lock_guard lock(run.mu);
    thread = std::move(run.thread);
    running = run.running;
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  if (running) logger::Log("stopping the WeChat report after the message under way");
  thread.join();
}

void Account::WaitForReports() {
  ReportRun& run = state_->run;
  std::unique_lock lock(run.mu);
  run.done.wait(lock, [&] { return !run.running; });
}

UserInfo checUser(const std::string& openid, storage::Operator& db) {
  uint64_t phone = 0, valid = 0;
  storage::Scan(storage::Query(db, "SELECT phone,valid FROM orvo_users WHERE openid=?", openid),
                phone, valid);
  if (phone == 0) return {UserState::kNotRegistered, 0};
  return {valid == 0 ? UserState::kWaiting : UserState::kEnabled, phone};
}

UserState registerUser(const std::string& openid, const std::string& login, const std::string& name,
                       storage::Pool& db) {
  // Run again after a lost commit, it finds the user it made and answers the same.
  return storage::InTx(db, "user registration", [&](storage::Tx& tx) {
    int64_t id = 0, valid = 0;
    if (storage::Scan(storage::Query(tx, "SELECT id,valid FROM orvo_users WHERE openid=?", openid),
                      id, valid)) {
      return valid != 1 ? UserState::kWaiting : UserState::kEnabled;
    }
    storage::Exec(tx, "INSERT INTO orvo_users (phone,name,openid,updated,valid) VALUE (?,?,?,?,?)",
                  login, name, openid, NowMs(), 1);
    return UserState::kEnabled;
  });
}

void RegisterWechat(endpoint::Router& router, std::shared_ptr<Account> account,
                    const users::Guard& guard, storage::DB db) {
  using endpoint::Handler;
  using endpoint::Param;
  const endpoint::GuardAction guarded = guard.Action();
  std::shared_ptr<AccountState> state = account->state_;

  auto wx = endpoint::New("/api/wx");
  wx->Handle(
      Handler("GET")
          .Help("微信公众号服务")
          .WithParams({Param::Text("timestamp").Help("时间戳"), Param::Text("nonce").Help("随机数"),
                       Param::Text("signature").Help("签名"),
                       Param::Text("echostr").Help("随机字符串")})
          .Actions({guarded, [state](Args& args, ResponseWriter& w, Request&) {
                      return verifyServer(state->settings, args, w);
                    }}));
  endpoint::Register(wx, {&router});

  auto auth = endpoint::New("/api/wxauth");
  auth->Handle(Handler("GET")
                   .Help("微信OAUTH验证")
                   .WithParams({Param::Text("code").Help("授权code")})
                   .Actions({guarded, webLogin(state, guard.Tokens(), db)}));
  endpoint::Register(auth, {&router});

  auto reg = endpoint::New("/api/register");
  reg->Handle(Handler("POST")
                  .Help("用户注册")
                  .WithParams({Param::Text("t").IsRequired().Help("访问令牌"),
                               Param::Text("openid").IsRequired().Help("微信OpenID")})
                  .Actions({guarded, bindOpenid(db)}));
  endpoint::Register(reg, {&router});

  auto report = endpoint::New("/api/wx/report");
  report->Handle(Handler("GET")
                     // Loopback only: the peer, and whoever a proxy here forwards for.
                     .Access(endpoint::AccessRule{.trusted = NetRange(),
                                                  .use_forwarded_for = false,
                                                  .refuse_forwarded = true,
                                                  .hosts = guard.Hosts()})
                     .Actions({reportAll(account, state->run, db)}));
  endpoint::Register(report, {&router});
}

}  // namespace orvo::wechat
