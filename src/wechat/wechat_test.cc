// The WeChat endpoints and calls over real HTTP, against the private MariaDB, the fake WeChat
// and the fake user-management service.

#include "wechat/wechat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/localtime.h"
#include "logger/logger.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/support/eventually.h"
#include "testing/support/raised.h"
#include "testing/ums/fake_ums.h"
#include "testing/wxfake/wx_fake.h"
#include "users/ums.h"

namespace orvo::wechat {
namespace {

using nlohmann::json;
using orvo::testing::FakeWeChat;
using orvo::testing::HttpResult;
using orvo::testing::Raised;
using ::testing::HasSubstr;
using ::testing::Not;

const char kSecret[] = "s3cret-app";

std::string first(const http::Values& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

class WeChatTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    storage::Exec(*db_->pool(), "DELETE FROM orvo_users");
    ums_.AddAccount({7, "13800000001", "护林员", "pw", "13800000001"});
    guard_.emplace(orvo::testing::TestGuard(users::UMS(ums_.addr())));
    account_ = std::make_shared<Account>(settings());
    RegisterWechat(server_.router(), account_, *guard_, db_->pool());
  }
  void TearDown() override {
    wx_.Release();
    account_->WaitForReports();
  }

  // The account as the tests configure it, reached at the fake.
  Settings settings() const {
    return {.token = "tok",
            .appid = "wxapp",
            .secret = kSecret,
            .redirect = "https://orvo.example",
            .template_id = "tpl-1",
            .api_host = wx_.host(),
            .auth_host = wx_.host(),
            .scheme = "http"};
  }

  static void addUser(const std::string& openid, int64_t phone, int valid,
                      const std::string& name = "") {
    storage::Exec(*db_->pool(),
                  "INSERT INTO orvo_users (openid,name,phone,valid,updated) VALUES (?,?,?,?,1)",
                  openid, name, phone, valid);
  }
  static storage::Record userRow(const std::string& openid) {
    auto rows = storage::FetchRows(storage::Query(
        *db_->pool(), "SELECT name,phone,valid,updated FROM orvo_users WHERE openid=?", openid));
    return rows.empty() ? storage::Record() : rows.front();
  }

  size_t tokenRequests() const { return wx_.Requests("/cgi-bin/token").size(); }

  FakeWeChat wx_{"wxapp", kSecret};
  orvo::testing::FakeUms ums_;
  std::optional<users::Guard> guard_;
  std::shared_ptr<Account> account_;
  orvo::testing::EndpointServer server_;
};

// ---------------------------------------------------------------------------------------
// Server verification

TEST(Sha1, KnownDigests) {
  EXPECT_EQ(Sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(WeChatTest, VerificationEchoesOnlyForTheRightSignature) {
  // The signature is the SHA-1 of "1700000000", "tok" and "zz9" joined in sorted order; the
  // order of the request ("1700000000zz9tok") would give another digest.
  const std::string query = "/api/wx?timestamp=1700000000&nonce=zz9&echostr=echo%20%26%3C1%3E";
  struct Case {
    std::string name, signature, body;
  } cases[] = {
      {"right", "14b6422009d40e5d8d0279f520e91e58a9b47a1a", "echo &<1>"},
      {"unsorted", "882e519c394733ee6236d5bd66659492dbbc8c41", ""},
      {"prefix of the right one", "14b6422009d40e5d8d02", ""},
      {"right one and more", "14b6422009d40e5d8d0279f520e91e58a9b47a1a00", ""},
      {"missing", "", ""},
  };
  for (const auto& c : cases) {
    HttpResult r = server_.Get(query + "&signature=" + c.signature);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Access token

TEST_F(WeChatTest, TokenIsRenewedWithin120sOfItsExpiry) {
  struct Case {
    int64_t expires_in;
    size_t requests;  // token requests for two calls
  } cases[] = {{7200, 1}, {125, 1}, {120, 2}, {30, 2}};
  for (const auto& c : cases) {
    Account fresh(settings());  // an empty token cache
    size_t before = tokenRequests();
    wx_.SetTokenLife(c.expires_in);
    std::string a = fresh.getWxAsscessToken();
    std::string b = fresh.getWxAsscessToken();
    EXPECT_EQ(tokenRequests() - before, c.requests) << c.expires_in;
    EXPECT_EQ(a == b, c.requests == 1) << c.expires_in;
  }
  auto request = wx_.Requests("/cgi-bin/token").back();
  EXPECT_EQ(request.query, (http::Values{{"appid", {"wxapp"}},
                                         {"grant_type", {"client_credential"}},
                                         {"secret", {kSecret}}}));
}

TEST_F(WeChatTest, ConcurrentCallersShareOneFetch) {
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, this] { s = account_->getWxAsscessToken(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_FALSE(seen[0].empty());
}

// Failure texts carry codes and messages but never the app secret or an access token.
TEST_F(WeChatTest, TokenFailuresNameCodesButNoSecret) {
  struct Case {
    std::string name;
    orvo::testing::WxAnswer answer;
    std::string text;  // expected failure text, or a part of it
  } cases[] = {
      {"http status", {500, "oops"}, "code: 500\nmesg:500 Internal Server Error"},
      {"refusal",
       {200, R"({"errcode":40125,"errmsg":"invalid appsecret s3cret-app"})"},
       "code: 40125\nmesg:invalid appsecret ***"},
      {"not json", {200, "access_token=s3cret-app"}, "reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    wx_.Answer("/cgi-bin/token", c.answer);
    std::string text = Raised([this] { account_->getWxAsscessToken(); });
    EXPECT_THAT(text, HasSubstr(c.text)) << c.name;
    EXPECT_THAT(text, Not(HasSubstr(kSecret))) << c.name;
  }
  wx_.Clear();

  std::string host;
  {
    FakeWeChat gone("wxapp", kSecret);
    host = gone.host();
  }
  Settings s = settings();
  s.api_host = host;  // nobody listens there any more
  Account unreachable(s);
  std::string text = Raised([&] { unreachable.getWxAsscessToken(); });
  EXPECT_THAT(text, HasSubstr("/cgi-bin/token"));
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  EXPECT_THAT(text, Not(HasSubstr("secret=")));
}

// ---------------------------------------------------------------------------------------
// Menu

TEST_F(WeChatTest, MenuOpensTheDashboardThroughAuthorisation) {
  ::testing::internal::CaptureStdout();
  account_->CreateMenu();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "设置菜单成功\n");
  const std::string link = "http://" + wx_.host() +
                           "/connect/oauth2/authorize?appid=wxapp&redirect_uri=https://"
                           "orvo.example/api/wxauth?opt=%s&response_type=code&scope=snsapi_base"
                           "&state=1#wechat_redirect";
  EXPECT_EQ(wx_.MenuBody(), Sprintf(R"({"button":[{"name":"绑定UMS账号","type":"view","url":"%s"},)"
                                    R"({"name":"监测服务","type":"view","url":"%s"}]})"
                                    "\n",
                                    Sprintf(link, "register"), Sprintf(link, "index")));
  auto create = wx_.Requests("/cgi-bin/menu/create");
  ASSERT_EQ(create.size(), 1u);
  std::string token = first(create[0].query, "access_token");
  EXPECT_EQ(token, account_->getWxAsscessToken());

  wx_.Answer("/cgi-bin/menu/create",
             {200, R"({"errcode":40018,"errmsg":"invalid button name size )" + token + "\"}"});
  std::string text = Raised([this] { account_->CreateMenu(); });
  EXPECT_EQ(text, "code: 40018\n, mesg: invalid button name size ***");
  wx_.Answer("/cgi-bin/menu/create", {502, ""});
  EXPECT_EQ(Raised([this] { account_->CreateMenu(); }), "code: 502\n, mesg: 502 Bad Gateway");
}

// ---------------------------------------------------------------------------------------
// Web log-in

TEST_F(WeChatTest, AuthorisationRedirectsByUserState) {
  addUser("o-wait", 13800000002, 0);
  addUser("o-on", 13800000003, 1);
  addUser("o-nophone", 0, 1);
  struct Case {
    std::string openid, location;
    bool cookie;
  } cases[] = {
      {"o-new", "/reg.html?openid=o-new", false},
      {"o-nophone", "/reg.html?openid=o-nophone", false},
      {"o-wait", "/regcheck.html", false},
      {"o-on", "/index.html", true},
  };
  for (const auto& c : cases) {
    std::string code = wx_.IssueCode(c.openid);
    auto before = users::Clock::now();
    HttpResult r = server_.Get("/api/wxauth?opt=index&code=" + code);
    EXPECT_EQ(r.status, 302) << c.openid;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.openid;
    std::string cookie = r.header.Get("Set-Cookie");
    EXPECT_EQ(!cookie.empty(), c.cookie) << c.openid;
    if (!c.cookie) continue;
    ASSERT_TRUE(cookie.starts_with("t=")) << cookie;
    EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
    auto check = guard_->Tokens().Verify(cookie.substr(2, cookie.find(';') - 2));
    ASSERT_TRUE(check) << check.error;
    EXPECT_EQ(check.payload, 13800000003u);
    EXPECT_GE(check.expiry,
              std::chrono::floor<std::chrono::seconds>(before) + std::chrono::hours(24));
    EXPECT_LE(check.expiry, users::Clock::now() + std::chrono::hours(24));
  }
  auto exchange = wx_.Requests("/sns/oauth2/access_token").back();
  EXPECT_EQ(first(exchange.query, "appid"), "wxapp");
  EXPECT_EQ(first(exchange.query, "grant_type"), "authorization_code");
  EXPECT_EQ(first(exchange.query, "secret"), kSecret);
}

// The whole road of a menu link: WeChat's authorisation page hands a code to /api/wxauth.
TEST_F(WeChatTest, MenuLinkLeadsThroughAuthorisation) {
  addUser("o-on", 13800000003, 1);
  wx_.SetVisitor("o-on");
  std::string link =
      account_->getViewUrl(Sprintf("http://127.0.0.1:%d/api/wxauth?opt=index", server_.port()));
  std::string path = link.substr(link.find("/connect/"));
  path = path.substr(0, path.find('#'));
  HttpResult page = orvo::testing::Fetch(wx_.port(), {"GET", path});
  ASSERT_EQ(page.status, 302) << page.body;
  std::string back = page.header.Get("Location");
  std::string prefix = Sprintf("http://127.0.0.1:%d", server_.port());
  ASSERT_TRUE(back.starts_with(prefix)) << back;
  HttpResult r = server_.Get(back.substr(prefix.size()));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"), "/index.html");
  EXPECT_TRUE(r.header.Get("Set-Cookie").starts_with("t="));
}

TEST_F(WeChatTest, AuthorisationFailuresAnswer500WithoutSecrets) {
  struct Case {
    std::string name;
    std::optional<orvo::testing::WxAnswer> answer;
    std::string logged;
  } cases[] = {
      {"unknown code", std::nullopt, "code: 40029\n mesg: invalid code"},
      {"http status", orvo::testing::WxAnswer{503, ""},
       "code: 503\n mesg: 503 Service Unavailable"},
      {"no openid", orvo::testing::WxAnswer{200, R"({"scope":"snsapi_base"})"}, "without openid"},
  };
  for (const auto& c : cases) {
    wx_.Clear();
    if (c.answer) wx_.Answer("/sns/oauth2/access_token", *c.answer);
    ::testing::internal::CaptureStderr();
    HttpResult r = server_.Get("/api/wxauth?code=bogus");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(json::parse(r.body)["mesg"], endpoint::kFailureMessage) << c.name;
    EXPECT_THAT(err, HasSubstr(c.logged)) << c.name;
    EXPECT_THAT(err + r.body, Not(HasSubstr(kSecret))) << c.name;
    EXPECT_TRUE(r.header.Get("Set-Cookie").empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Registration

TEST_F(WeChatTest, RegistrationBindsNewOpenidsOnly) {
  addUser("o-wait", 13800000002, 0, "老张");
  addUser("o-on", 13800000003, 1, "老李");
  addUser("o-odd", 13800000004, 2, "老王");
  std::string umsToken = ums_.IssueToken("13800000001");
  auto post = [&](const std::string& openid) {
    return orvo::testing::Envelope(server_.PostForm(
        "/api/register", "t=" + umsToken + "&openid=" + openid, {"X-Forwarded-For: 203.0.113.9"}));
  };
  struct Case {
    std::string openid;
    int code;
    std::string data;
  } cases[] = {
      {"o-new", 302, "/index.html"},
      {"o-on", 302, "/index.html"},
      {"o-wait", 404, "/regcheck.html"},
      {"o-odd", 404, "/regcheck.html"},
  };
  int64_t before = NowMs();
  for (const auto& c : cases) {
    storage::Record old = userRow(c.openid);
    json j = post(c.openid);
    EXPECT_EQ(j["code"], c.code) << c.openid;
    EXPECT_EQ(j["data"], c.data) << c.openid;
    EXPECT_EQ(j["mesg"], "redirect") << c.openid;
    if (!old.empty()) {
      EXPECT_EQ(userRow(c.openid), old) << c.openid;  // left as it was
    }
  }
  storage::Record added = userRow("o-new");
  EXPECT_EQ(added.Str("phone"), "13800000001");
  EXPECT_EQ(added.Str("name"), "护林员");
  EXPECT_EQ(added.Str("valid"), "1");
  EXPECT_GE(added.Int("updated"), before);
  EXPECT_LE(added.Int("updated"), NowMs());
  // The new binding logs the user in through /api/wxauth from now on.
  HttpResult r = server_.Get("/api/wxauth?code=" + wx_.IssueCode("o-new"));
  EXPECT_EQ(r.header.Get("Location"), "/index.html");
}

TEST_F(WeChatTest, RegistrationNeedsAUserManagementUser) {
  std::string own = guard_->Tokens().New(1, users::Clock::now() + std::chrono::hours(1));
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  auto outside = form;
  outside.push_back("X-Forwarded-For: 203.0.113.9");
  for (const auto& [name, headers] :
       {std::pair{"own token", outside}, std::pair{"trusted network", form}}) {
    HttpResult r = server_.Fetch({"POST", "/api/register", headers, "t=" + own + "&openid=o-x"});
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_EQ(json::parse(r.body)["mesg"], "请先登录") << name;
  }
  EXPECT_TRUE(userRow("o-x").empty());
}

// ---------------------------------------------------------------------------------------
// Report

// A temporary log directory installed for one test; the entries written to it.
class LogDir {
 public:
  LogDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-wx-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    cfg_.path = tmpl;
    logger::InitLogging(&cfg_);
  }
  ~LogDir() {
    logger::LogConfig none;
    logger::InitLogging(&none);
    std::filesystem::remove_all(cfg_.path);
  }
  std::string Text() const {
    std::ifstream in(cfg_.path + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  logger::LogConfig cfg_;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(WeChatTest, ReportIsForLoopbackOnly) {
  struct Case {
    std::string name, peer, forwarded;
    int status;
    std::string host = "127.0.0.1:3240";
  } cases[] = {
      {"outside", "192.0.2.1:4711", "", 404},
      {"outside claiming loopback", "192.0.2.1:4711", "127.0.0.1", 404},
      {"ipv6 loopback", "[::1]:4711", "", 200, "[::1]:3240"},
      {"a proxy here for an outside client", "127.0.0.1:4711", "203.0.113.9", 403},
      {"a proxy here for a local client", "127.0.0.1:4711", "127.0.0.1", 200},
      {"a page that rebound its name here", "127.0.0.1:4711", "", 421, "rebind.example:3240"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = req.raw_path = "/api/wx/report";
    req.remote_addr = c.peer;
    req.header.Set("Host", c.host);
    if (!c.forwarded.empty()) req.header.Set("X-Forwarded-For", c.forwarded);
    http::ResponseWriter w;
    ::testing::internal::CaptureStderr();
    server_.router().ServeHTTP(w, req);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (c.status == 404) {
      EXPECT_THAT(err, HasSubstr("qiv.IsRemoteAllowed: bloked access from 192.0.2.1")) << c.name;
    }
  }
}

TEST_F(WeChatTest, ReportAnswersAtOnceAndReachesEveryEnabledUser) {
  LogDir log;
  std::set<std::string> enabled;
  for (int i = 0; i < 40; ++i) {
    std::string openid = Sprintf("o-%02d", i);
    addUser(openid, 13900000000 + i, 1);
    enabled.insert(openid);
  }
  addUser("o-off", 13800000009, 0);
  wx_.Unfollow("o-07");

  wx_.Hold();  // no message can be delivered until the reply is in
  HttpResult r = server_.Get("/api/wx/report");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"code":200})"));
  wx_.Release();
  account_->WaitForReports();

  std::set<std::string> reached;
  for (const json& m : wx_.Messages()) reached.insert(m["touser"].get<std::string>());
  enabled.erase("o-07");
  EXPECT_EQ(reached, enabled);
  EXPECT_EQ(tokenRequests(), 1u);

  std::string text = log.Text();
  EXPECT_EQ(count(text, "模板消息推送成功"), 39u) << text;
  EXPECT_EQ(count(text, "模板消息推送失败"), 1u) << text;
  size_t failed = text.find("模板消息推送失败");
  ASSERT_NE(failed, std::string::npos);
  std::string entry = text.substr(failed, text.find("\n- ", failed) - failed);
  EXPECT_THAT(entry, HasSubstr("openid: o-07"));
  EXPECT_THAT(entry, HasSubstr("code: 43004"));
  EXPECT_THAT(entry, HasSubstr("用户已取消关注"));

  auto sends = wx_.Requests("/cgi-bin/message/template/send");
  ASSERT_FALSE(sends.empty());
  const orvo::testing::WxRequest& one = sends.front();
  std::tm now = LocalTm(NowMs() / 1000);
  EXPECT_EQ(
      one.body,
      Sprintf(R"({"data":{"keyword1":{"value":"Velmora"},"keyword2":{"value":"%04d-%02d-%02d"}},)"
              R"("template_id":"tpl-1","topcolor":"#FF0000","touser":"%s","url":"%s"})",
              now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
              json::parse(one.body)["touser"].get<std::string>(),
              account_->getViewUrl("https://orvo.example/api/wxauth?opt=index")));
}

// One report runs at a time: a call while one runs gets the same answer at once and starts
// nothing; once the run has ended, or failed to start, a call starts the next.
TEST_F(WeChatTest, ReportRunsOneAtATime) {
  LogDir log;
  addUser("o-1", 13900000001, 1);
  addUser("o-2", 13900000002, 1);
  wx_.Hold();  // the first run waits at its first message
  HttpResult started = server_.Get("/api/wx/report");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(json::parse(started.body), json::parse(R"({"code":200})"));
  HttpResult again = server_.Get("/api/wx/report");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, started.body);
  wx_.Release();
  account_->WaitForReports();
  EXPECT_EQ(wx_.Messages().size(), 2u);  // one run: each user once

  orvo::testing::EndpointServer brokenServer;
  storage::DB closed = storage::MustConnect(db_->dsn());  // a database that answers nothing
  closed->Close();
  RegisterWechat(brokenServer.router(), account_, *guard_, closed);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brokenServer.Get("/api/wx/report").status, 500);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(server_.Get("/api/wx/report").status, 200);
  account_->WaitForReports();
  EXPECT_EQ(wx_.Messages().size(), 4u);
}

// A stop during a run (the process ending) lets the message under way finish and sends no other:
// the log says how many users the run left out, and the stop returns once that message has its
// answer. A later call starts a whole run again.
TEST_F(WeChatTest, StopEndsTheRunAfterTheMessageUnderWay) {
  using namespace std::chrono_literals;
  using orvo::testing::Eventually;
  LogDir log;
  for (int i = 1; i <= 3; ++i) addUser(Sprintf("o-%d", i), 13900000000 + i, 1);
  auto sends = [&] { return wx_.Requests("/cgi-bin/message/template/send").size(); };
  wx_.Hold();  // the run waits at its first message
  ASSERT_EQ(server_.Get("/api/wx/report").status, 200);
  ASSERT_TRUE(Eventually([&] { return sends() == 1; }, 10s, "the first message under way"));

  std::future<void> stopped = std::async(std::launch::async, [this] { account_->StopReports(); });
  struct ReleaseAtEnd {  // before `stopped` waits for its end, whatever happens
    FakeWeChat& wx;
    ~ReleaseAtEnd() { wx.Release(); }
  } release{wx_};
  ASSERT_TRUE(
      Eventually([&] { return log.Text().find("stopping the WeChat report") != std::string::npos; },
                 10s, "the stop asked for"));
  wx_.Release();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready)
      << "the stop waits for the message under way only";
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(wx_.Messages().size(), 1u);
  EXPECT_THAT(log.Text(), HasSubstr("WeChat report stopped before 2 of 3 users"));

  EXPECT_EQ(server_.Get("/api/wx/report").status, 200);
  account_->WaitForReports();
  EXPECT_EQ(wx_.Messages().size(), 4u);
}

TEST_F(WeChatTest, ReportFailuresAreLoggedAndTheNextUserTriesAgain) {
  LogDir log;
  wx_.Answer("/cgi-bin/token", {200, R"({"errcode":-1,"errmsg":"system busy s3cret-app"})"});
  account_->sendReport("o-a");
  wx_.Clear();
  account_->sendReport("o-b");
  wx_.Answer("/cgi-bin/message/template/send", {500, ""});
  account_->sendReport("o-c");

  std::string text = log.Text();
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  EXPECT_THAT(text, Not(HasSubstr(account_->getWxAsscessToken())));
  auto entryOf = [&](const std::string& openid) {
    size_t at = text.rfind("- ", text.find("openid: " + openid));
    return text.substr(at, text.find("\n- ", at) - at);
  };
  EXPECT_THAT(entryOf("o-a"), HasSubstr("模板消息推送失败"));
  EXPECT_THAT(entryOf("o-a"), HasSubstr("system busy ***"));
  EXPECT_THAT(entryOf("o-b"), HasSubstr("模板消息推送成功"));
  EXPECT_THAT(entryOf("o-c"), HasSubstr("模板消息推送失败"));
  EXPECT_THAT(entryOf("o-c"), HasSubstr("500 Internal Server Error"));
  EXPECT_EQ(tokenRequests(), 2u);  // the failed fetch, then a good one kept for o-c
}

}  // namespace
}  // namespace orvo::wechat
