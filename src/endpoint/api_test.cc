// The framework over real HTTP: test endpoints served by an in-process server.

#include "endpoint/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/failure.h"
#include "endpoint/trace.h"
#include "testing/endpoint/endpoint_server.h"

namespace orvo::endpoint {
namespace {

using ::testing::HasSubstr;
using testing::HttpCall;
using testing::HttpResult;
using ::testing::Not;

// Echoes the declared arguments and the undeclared ones.
ActionResult echo(Args& args, http::ResponseWriter&, http::Request&) {
  Json data = Json::object();
  // `Gets` hands over the whole list of values, which becomes a JSON array, while `Get` below
  // takes the first one.
  data["id"] = args.Gets<int64_t>("id");
  // Asks for "ID" although the parameter is declared as "id", so the reply also shows that
  // argument names ignore case.
  data["first_id"] = args.Get<int64_t>("ID");
  data["limit"] = args.Get<int64_t>("limit");
  data["size"] = args.Get<int64_t>("size");
  // True for an absent `size` too: its default counts as a value
  // (ArgumentSourcesAndTheirPrecedence relies on it).
  data["has_size"] = args.Has("size");
  data["v"] = args.Gets<std::string>("v");
  data["t"] = args.Get<std::string>("t");
  data["flag"] = args.Gets<bool>("flag");
  Json extra = Json::object();
  for (const auto& [k, v] : args.Extra()) extra[k] = v;
  data["extra"] = extra;
  return Reply::OK(std::move(data));
}

// The declarations that the argument tests share. `size` has the default 0, which its own rule
// "greater than 0" would refuse; a request without `size` passes because rules are not run on
// defaults, whereas an explicit empty `size=` is judged and refused. `T` is declared in upper case
// and read by `echo` as "t".
Handler argsHandler(std::string method) {
  return Handler(std::move(method))
      .WithParams({Param::Int("id"), Param::Text("v"), Param::Text("T"), Param::Bool("flag"),
                   Param::Int("limit").Default(10).ValueBetween(1, 1000, "1~1000"),
                   Param::Int("size").Default(0).ValueGreaterThan(0, "大于0"),
                   Param::Int("big").ValueBetween(1, 10000), Param::Text("phone").Help("手机号")})
      .Actions({echo});
}

// Returning `Args` instead of a reply hands the request on to the next action. As the last action
// of a chain it leaves the request without an answer, which /t/broken uses to reach "action chain
// broken".
ActionResult signIn(Args& args, http::ResponseWriter&, http::Request&) {
  args.SetContext("_user", std::string("alice"));
  // `args` is a reference to the caller's object, so without the move the whole argument set would
  // be copied into the result.
  return std::move(args);
}

// Kept out of line so that it has a stack frame of its own, whose name the test looks for in the
// reported call stack. Being noreturn, it also lets the action that calls it end without a return
// statement.
[[noreturn, gnu::noinline]] void raiseDeepInside() { Raise("disk on fire"); }

// Builds an endpoint without registering it: the suite passes the result to `Register`, while the
// access and limiter tests call `ServeHTTP` on it directly with a request they made up.
std::shared_ptr<API> api(std::string pattern, std::vector<Handler> handlers) {
  auto a = New(std::move(pattern));
  for (auto& h : handlers) a->Handle(std::move(h));
  return a;
}

// The result is captured by value and copied out at each call, so one handler can answer any
// number of requests with it.
Action returning(ActionResult result) {
  return [result](Args&, http::ResponseWriter&, http::Request&) { return result; };
}

class ApiTest : public ::testing::Test {
 protected:
  // The traces that the server's endpoints closed, in order.
  struct Traces {
    // The exporter appends on whatever thread closes a trace while the test thread reads or clears
    // the list, so both sides take this lock.
    std::mutex mu;
    std::vector<TraceContext> closed;  // guarded by mu
  };

  // Runs once for the whole suite, so its tests share the server, the trace list and the state of
  // the limiter on /t/limited.
  static void SetUpTestSuite() {
    // Must exist before the server does, since the exporter passed to the server dereferences
    // `traces_`.
    traces_ = new Traces;
    server_ = new testing::EndpointServer({}, {}, Tracing{.exporter = [](const TraceContext& t) {
                                            std::lock_guard lock(traces_->mu);
                                            traces_->closed.push_back(t);
                                          }});
    // Reads `server_` when called, hence its place after the server's creation; the endpoints are
    // bound here before a test sends the first request.
    auto on = [](std::shared_ptr<API> a) { Register(std::move(a), {&server_->router()}); };
    on(api("/t/args", {argsHandler("GET"), argsHandler("POST")}));
    on(api("/t/args/{id}", {argsHandler("GET")}));
    // The two methods differ in how a missing argument is reported: GET uses the framework's
    // translated text, POST its own text, whose surrounding spaces are gone in the reply that
    // ArgumentFailures expects.
    on(api("/t/required",
           {Handler("GET").WithParams({Param::Text("t").IsRequired()}).Actions({echo}),
            Handler("POST")
                .WithParams({Param::Text("phone").IsRequired("  请输入手机号 ")})
                .Actions({echo})}));
    on(api("/t/fw", {Handler("GET").Actions({echo}), Handler("POST").Actions({echo})}));
    on(api("/t/noaction", {Handler("GET")}));
    on(api("/t/broken", {Handler("GET").Actions({signIn})}));
    // The percent sign checks that a failure's text is passed on as it stands and not taken for a
    // format string.
    on(api("/t/error", {Handler("GET").Actions({returning(Failure("disk 100% full"))})}));
    on(api("/t/chain",
           {Handler("GET").Actions({signIn, [](Args& a, http::ResponseWriter&, http::Request&) {
                                      // The key was set as "_user"; finding it as "_USER" shows
                                      // that context names ignore case too. A null pointer would
                                      // mean that the first action's context did not reach this
                                      // one, and the reply would then say "none".
                                      const std::string* user = a.GetContext<std::string>("_USER");
                                      return ActionResult(Reply::OK(user ? *user : "none"));
                                    }})}));
    // The reply is thrown, not returned; it has to come out with its own status 406 instead of
    // turning into a 500.
    on(api("/t/raise406", {Handler("GET").Actions(
                              {[](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
                                throw Reply::Msg(406, "not acceptable: %s", "x");
                              }})}));
    on(api("/t/panic", {Handler("GET").Actions(
                           {[](Args&, http::ResponseWriter& w, http::Request&) -> ActionResult {
                             // Written before the failure on purpose: the reply to the raised
                             // error must replace this text, or the body would no longer parse as
                             // the expected envelope.
                             w.Write("partial");
                             raiseDeepInside();
                           }})}));
    // One endpoint for the error kinds: the last path segment selects the kind raised and also
    // ends up in the message. A segment other than the three named ones, such as "oops", gives an
    // internal error.
    on(api("/t/kind/{kind}",
           {Handler("GET")
                .WithParams({Param::Text("kind")})
                .Actions({[](Args& a, http::ResponseWriter& w, http::Request&) -> ActionResult {
                  w.Write("partial");
                  const std::string kind = a.Get<std::string>("kind");
                  const ErrorKind k = kind == "missing" ? ErrorKind::kNotFound
                                      : kind == "bad"   ? ErrorKind::kInvalidInput
                                      : kind == "down"  ? ErrorKind::kUnavailable
                                                        : ErrorKind::kInternal;
                  // The number shows the two renderings of one message: 12345 on standard error,
                  // and 12,345 in the reply that is written for a reader.
                  Raise(k, "device %d of '%s': %s", 12345, "N1", kind);
                }})}));
    // Serves any method through "*". It writes status, type and body itself and returns the empty
    // result, whose first alternative `std::monostate` tells the framework that nothing is left to
    // write.
    on(api("/t/direct", {Handler("*").Actions({[](Args&, http::ResponseWriter& w, http::Request&) {
             w.Header().Set("Content-Type", "text/csv");
             w.WriteHeader(202);
             w.Write("a,b\n");
             return ActionResult();
           }})}));
    // One token, refilled at 0.001 per second, comes back after 1,000 seconds, so the second
    // request of a test run is refused. Another test that fetched this path would use up the token
    // that AccessRuleAndRateLimiter counts on.
    on(api("/t/limited", {Handler("GET")
                              .Limit(std::make_shared<RateLimiter>(0.001, 1))
                              .Actions({returning(Reply::OK("ok"))})}));
    on(api("/t/local", {Handler("GET")
                            .Access(AccessRule{NetRange(), false})
                            .Actions({returning(Reply::OK("ok"))})}));
    // Bound as /t/optional/ and as /t/optional; FrameworkReplies fetches both.
    on(api("/t/optional/?", {Handler("GET").Actions({returning(Reply::OK("ok"))})}));
    // Fixed replies and the same replies returned by an action.
    for (auto [name, reply] : {std::pair("ok", Reply::OK("ok")),
                               std::pair("mesg", Reply::Msg(409, "not acceptable: %s", "x"))}) {
      // "ok" has no message and is answered from the envelope encoded at declaration; "mesg" has
      // one to translate, so it takes the other branch of `Fixed`.
      on(api(std::string("/t/fixed/") + name, {Handler("GET").Fixed(reply)}));
      on(api(std::string("/t/action/") + name, {Handler("GET").Actions({returning(reply)})}));
    }
    on(api("/t/fixed/required",
           {Handler("GET").WithParams({Param::Text("t").IsRequired()}).Fixed(Reply::OK("ok"))}));
  }
  static void TearDownTestSuite() {
    // The server goes first, because its exporter uses `traces_` for as long as requests are being
    // served.
    delete server_;
    delete traces_;
  }

  static HttpResult fetch(const HttpCall& c) { return server_->Fetch(c); }
  static Json json(const HttpResult& r) { return testing::Envelope<Json>(r); }

  static inline Traces* traces_ = nullptr;
  static inline testing::EndpointServer* server_ = nullptr;
};

TEST_F(ApiTest, FrameworkReplies) {
  struct Case {
    HttpCall call;
    long status;
    std::string body;  // exact, or the JSON envelope when it starts with "{"
  };
  // The PUT to /t/direct, which declares no PUT handler, is taken by its "*" handler, while the
  // DELETE to /t/fw finds neither its own handler nor a "*" and gets 405.
  const Case cases[] = {
      {{"DELETE", "/t/fw"}, 405, "Method Not Allowed\n"},
      {{"OPTIONS", "/t/fw"}, 200, ""},
      {{"GET", "/t/noaction"}, 501, R"({"code":501,"mesg":"Not Implemented"})"},
      {{"GET", "/t/broken"}, 500, R"({"code":500,"mesg":"action chain broken"})"},
      {{"GET", "/t/error"}, 500, R"({"code":500,"mesg":"disk 100% full"})"},
      {{"GET", "/t/chain"}, 200, R"({"code":200,"data":"alice"})"},
      {{"GET", "/t/raise406"}, 406, R"({"code":406,"mesg":"not acceptable: x"})"},
      {{"PUT", "/t/direct"}, 202, "a,b\n"},
      {{"GET", "/t/local"}, 200, R"({"code":200,"data":"ok"})"},
      {{"GET", "/t/optional"}, 200, R"({"code":200,"data":"ok"})"},
      {{"GET", "/t/optional/"}, 200, R"({"code":200,"data":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    HttpResult r = fetch(c.call);
    EXPECT_EQ(r.status, c.status);
    if (c.body.starts_with("{")) {
      // Compared as parsed JSON, so the order of the keys and the spacing do not matter.
      EXPECT_EQ(json(r), Json::parse(c.body));
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The loop checks the content type of JSON replies; this covers a plain text one.
  EXPECT_EQ(fetch({"DELETE", "/t/fw"}).header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ApiTest, MethodsAsStandardClientsExpectThem) {
  // HEAD is GET without the body: the same actions, status and headers.
  HttpResult get = fetch({"GET", "/t/chain"}), head = fetch({"HEAD", "/t/chain"});
  EXPECT_EQ(head.status, 200);
  // The body is empty, yet the loop below expects the same Content-Length as for GET: the header
  // tells the size that GET would have sent.
  EXPECT_EQ(head.body, "");
  for (const char* field : {"Content-Type", "Content-Language", "Content-Length"})
    EXPECT_EQ(head.header.Get(field), get.header.Get(field)) << field;
  EXPECT_EQ(fetch({"HEAD", "/t/raise406"}).status, 406);
  // A method the endpoint lacks: 405 with the ones it has; OPTIONS lists them too.
  HttpResult refused = fetch({"DELETE", "/t/fw"});
  EXPECT_EQ(refused.status, 405);
  // /t/fw declares GET and POST. HEAD is listed because GET serves it, and OPTIONS because the
  // framework answers it.
  EXPECT_EQ(refused.header.Get("Allow"), "GET, HEAD, OPTIONS, POST");
  HttpResult options = fetch({"OPTIONS", "/t/fw"});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header.Get("Allow"), "GET, HEAD, OPTIONS, POST");
  // A method HTTP does not define: 501; OPTIONS * asks about the service as a whole.
  std::string unknown = testing::RawExchange(
      server_->port(), "BREW /t/fw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(unknown, ::testing::StartsWith("HTTP/1.1 501 Not Implemented"));
  std::string any = testing::RawExchange(
      server_->port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(any, ::testing::StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(any, HasSubstr("Allow: GET, HEAD, OPTIONS, POST\r\n"));
}

TEST_F(ApiTest, FixedReplyIsAnsweredAsItsActionWouldAnswerIt) {
  struct Case {
    std::string method, query;
    std::vector<std::string> headers;
  };
  // Requests that vary what a fixed reply might skip: the method, the reply language, a query with
  // an invalid escape (`%zz`), extra headers and a content type on a GET. The expectation is
  // equality with the action's answer, not a particular text.
  const Case cases[] = {
      {"GET", "", {}},
      {"HEAD", "", {}},
      {"GET", "", {"Accept-Language: zh-CN,zh;q=0.9"}},
      {"GET", "?x=1&y=%zz", {"X-Token: t", "Cookie: a=b"}},
      {"GET", "", {"Content-Type: application/json"}},
  };
  for (const char* name : {"ok", "mesg"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.method + c.query);
      HttpResult fixed = fetch({c.method, std::string("/t/fixed/") + name + c.query, c.headers});
      HttpResult action = fetch({c.method, std::string("/t/action/") + name + c.query, c.headers});
      EXPECT_EQ(fixed.status, action.status);
      EXPECT_EQ(fixed.body, action.body);
      for (const char* field :
           {"Content-Type", "Content-Language", "X-Content-Type-Options", "Content-Length"})
        EXPECT_EQ(fixed.header.Get(field), action.header.Get(field)) << field;
    }
  }
  // The loop would also pass if both endpoints failed alike, so one absolute value is pinned here:
  // the reply's own code 409.
  EXPECT_EQ(json(fetch({"GET", "/t/fixed/mesg", {"Accept-Language: zh"}}))["code"], 409);
  // Declared parameters are judged first.
  EXPECT_EQ(fetch({"GET", "/t/fixed/required"}).status, 400);
  EXPECT_EQ(json(fetch({"GET", "/t/fixed/required?t=1"})),
            Json::parse(R"({"code":200,"data":"ok"})"));
}

TEST_F(ApiTest, RaisedFailureIsReportedWithItsStackAndAnsweredInTheRequestLanguage) {
  ::testing::internal::CaptureStderr();
  // The server lives in this process, so its report lands in the captured standard error.
  HttpResult r = fetch({"GET", "/t/panic", {"Accept-Language: zh-CN,zh;q=0.9"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      json(r),
      Json::parse(R"({"code":500,"data":"","mesg":"请求因技术问题失败。请稍后再试或联系支持。"})"));
  // The stack has to follow directly on the message: the line break and "- (" are the start of its
  // first entry.
  EXPECT_THAT(err, HasSubstr("disk on fire\n- ("));
  EXPECT_THAT(err, HasSubstr("raiseDeepInside"));
  EXPECT_THAT(err, HasSubstr("api_test.cc:"));

  // The same failure without Accept-Language gets the English text.
  r = fetch({"GET", "/t/panic"});
  EXPECT_EQ(json(r)["mesg"], std::string(kFailureMessage));
}

TEST_F(ApiTest, RaisedKindsAnswerTheirStatus) {
  struct Case {
    std::string kind, language;
    long status;
    std::string body;
    // Empty means that nothing at all may be written, not merely that the text is not looked for.
    std::string reported;  // written to standard error
  };
  // The log keeps the plain digits, while the reply bodies below group them as 12,345.
  const std::string line = "device 12345 of 'N1': ";
  const Case cases[] = {
      {"missing", "en", 404, R"({"code":404,"mesg":"device 12,345 of 'N1': missing"})", ""},
      {"bad", "zh-CN", 400, R"({"code":400,"mesg":"device 12,345 of 'N1': bad"})", ""},
      // An outage: the cause on one line, the fixed message to the caller.
      {"down", "en", 503,
       R"({"code":503,"data":"","mesg":")" + std::string(kUnavailableMessage) + R"("})",
       line + "down\n"},
      {"down", "zh-CN", 503,
       R"({"code":503,"data":"","mesg":"服务暂时不可用：无法连接数据库。请稍后重试。"})",
       line + "down\n"},
      {"oops", "zh-CN", 500,
       R"({"code":500,"data":"","mesg":"请求因技术问题失败。请稍后再试或联系支持。"})",
       line + "oops\n- ("},
  };
  // The replies for kinds that concern the request carry the raised message, whereas "down" and
  // "oops" must show the caller a fixed text and leave the cause to standard error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ::testing::internal::CaptureStderr();
    HttpResult r = fetch({"GET", "/t/kind/" + c.kind, {"Accept-Language: " + c.language}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json(r), Json::parse(c.body));  // the partial write is gone
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    if (c.reported.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.reported));
      // An outage is reported in one line; the stack is reserved for the internal kind, whose
      // expected text above ends in the start of a stack entry.
      if (c.status == 503) EXPECT_THAT(err, Not(HasSubstr("- (")));
    }
  }
}

TEST_F(ApiTest, AccessRuleAndRateLimiter) {
  // Over loopback the access rule lets the request through (see FrameworkReplies); from any
  // other address it answers 404 and names the client on standard error.
  auto local = api(
      "/t/local",
      {Handler("GET").Access(AccessRule{NetRange(), false}).Actions({returning(Reply::OK("ok"))})});
  // Made by hand because a request sent through the suite's server comes from loopback, and the
  // rule is to be tried with an outside peer address.
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = req.target = "/t/local";
  req.remote_addr = "192.0.2.1:4711";
  // Claims a loopback origin. With `use_forwarded_for` false the header is not consulted, so the
  // peer address decides and the answer stays 404.
  req.header.Add("X-Forwarded-For", "127.0.0.1");
  http::ResponseWriter w;
  ::testing::internal::CaptureStderr();
  local->ServeHTTP(w, req);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qiv.IsRemoteAllowed: bloked access from 192.0.2.1:4711\n");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "Not Found\n");

  // A rule that also refuses what a trusted proxy forwards for an outside client; either way
  // the caller must name the service by one of its names.
  auto forwarded = api("/t/local", {Handler("GET")
                                        .Access(AccessRule{NetRange(), false, true})
                                        .Actions({returning(Reply::OK("ok"))})});
  // The peer is loopback in all cases, so the headers decide. A forwarded chain passes when its
  // addresses are all loopback; an outside address or an unparsable entry gives 403. `hosts` is
  // empty in this rule, yet the loopback names are accepted, with or without a port; a foreign
  // name gives 421.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"Host", "127.0.0.1:3240"}}, 200},
      {{{"Host", "localhost"}, {"X-Forwarded-For", "127.0.0.1, ::1"}}, 200},
      {{{"Host", "127.0.0.1"}, {"X-Forwarded-For", "198.51.100.7"}}, 403},
      {{{"Host", "127.0.0.1"}, {"X-Forwarded-For", "127.0.0.1, nonsense"}}, 403},
      {{{"Host", "rebind.example:3240"}}, 421},
  };
  for (const Case& c : cases) {
    http::Request from_proxy;
    from_proxy.method = "GET";
    from_proxy.path = from_proxy.raw_path = from_proxy.target = "/t/local";
    from_proxy.remote_addr = "127.0.0.1:4711";
    for (const auto& [name, value] : c.headers) from_proxy.header.Add(name, value);
    http::ResponseWriter answer;
    ::testing::internal::CaptureStderr();
    forwarded->ServeHTTP(answer, from_proxy);
    std::string logged = ::testing::internal::GetCapturedStderr();
    // A status of 0 means that none was set, which is sent as 200. The last header value labels
    // the failing case.
    EXPECT_EQ(answer.status() ? answer.status() : 200, c.status) << c.headers.back().second;
    // A refusal must leave a trace on standard error, and an accepted request must leave none.
    EXPECT_EQ(logged.empty(), c.status == 200) << logged;
  }

  // Takes the single token of the bucket, so the next request finds it empty.
  EXPECT_EQ(fetch({"GET", "/t/limited"}).status, 200);
  ::testing::internal::CaptureStderr();
  HttpResult r = fetch({"GET", "/t/limited"});
  // The match stops at the colon because the client's port differs from run to run.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("qiv.IsRateLimited: too many requests from 127.0.0.1:"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Too Many Requests\n");
}

// With a burst of 2 and a refill of one token per 1,000 seconds, a client's third request within
// the test is the first to be refused.
TEST_F(ApiTest, PerClientLimiterCountsEachClientAlone) {
  auto otp = api("/t/otp", {Handler("POST")
                                .Limit(std::make_shared<RateLimiter>(0.001, 2, true))
                                .Actions({returning(Reply::OK("ok"))})});
  // Sends one request straight to the endpoint with a chosen peer address and returns the status.
  // The refusals' log lines are captured to keep them out of the test output.
  auto post = [&](std::string peer, std::string forwarded = {}) {
    http::Request req;
    req.method = "POST";
    req.path = req.raw_path = req.target = "/t/otp";
    req.remote_addr = std::move(peer);
    if (!forwarded.empty()) req.header.Add("X-Forwarded-For", forwarded);
    http::ResponseWriter w;
    ::testing::internal::CaptureStderr();
    otp->ServeHTTP(w, req);
    ::testing::internal::GetCapturedStderr();
    return w.status();
  };
  // The three requests come from different ports but share one bucket: the key is the address
  // without the port. The first two take both tokens, and the third gets 429.
  EXPECT_EQ(post("192.0.2.1:1"), 200);
  EXPECT_EQ(post("192.0.2.1:2"), 200);
  EXPECT_EQ(post("192.0.2.1:3"), 429);
  EXPECT_EQ(post("192.0.2.2:1"), 200);  // another client has its own bucket
  // Behind a local proxy, clients are told apart by the address it appended.
  EXPECT_EQ(post("127.0.0.1:9", "198.51.100.4"), 200);
  EXPECT_EQ(post("127.0.0.1:9", "198.51.100.4"), 200);
  EXPECT_EQ(post("127.0.0.1:9", "198.51.100.4"), 429);
  // The peer is the same proxy that was just refused for another client; the forwarded address
  // alone opens a new bucket.
  EXPECT_EQ(post("127.0.0.1:9", "198.51.100.5"), 200);
}

// A full table forgets the fullest buckets: new clients and clients within their limit are
// served however many others came, a client that used its limit up stays refused, and a
// token given back can be taken again.
TEST(RateLimiterTest, FullTableForgetsTheFullestBuckets) {
  RateLimiter limiter(0.001, 3, /*per_client=*/true);
  // Empties a bucket of three. In the time a test takes, the refill of 0.001 per second stays far
  // below one token.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Allow("used up"));
  EXPECT_FALSE(limiter.Allow("used up"));
  // Leaves two of three tokens, as does the first call of each client in the loop below.
  EXPECT_TRUE(limiter.Allow("within"));
  // 30,000 new clients against room for 10,000 force the table to forget buckets repeatedly, an
  // eighth or 1,250 at a time. The assertion stops at the first client that is refused for want of
  // room.
  for (size_t i = 0; i < 3 * RateLimiter::kMaxClients; ++i)
    ASSERT_TRUE(limiter.Allow("client " + std::to_string(i))) << i;
  // Had this bucket been forgotten, the client would start afresh with three tokens and be let in.
  EXPECT_FALSE(limiter.Allow("used up"));
  // Passes whether the bucket survived with two tokens or was forgotten and opened again with
  // three: being forgotten never costs a client anything.
  EXPECT_TRUE(limiter.Allow("within"));

  RateLimiter one(0.001, 1, /*per_client=*/true);
  EXPECT_TRUE(one.Allow("a"));
  EXPECT_FALSE(one.Allow("a"));
  one.Return("a");
  one.Return("a");  // never above the burst
  // Two tokens were given back to a bucket that holds one, so one call succeeds and the next is
  // refused.
  EXPECT_TRUE(one.Allow("a"));
  EXPECT_FALSE(one.Allow("a"));
  one.Return("unknown");  // nothing to give back to
  // A client without a bucket starts with a full one, here a single token, and the earlier
  // `Return` has added nothing to it.
  EXPECT_TRUE(one.Allow("unknown"));
  EXPECT_FALSE(one.Allow("unknown"));
}

TEST_F(ApiTest, CrossSiteWritesAreRefusedBeforeTheActions) {
  // The server's port is known at run time, and an origin includes the port, so the matching value
  // has to be put together here.
  std::string own = "Origin: http://127.0.0.1:" + std::to_string(server_->port());
  ::testing::internal::CaptureStderr();
  HttpResult r = fetch({"POST", "/t/fw", {"Origin: https://evil.example"}, ""});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("refused cross-site POST /t/fw from 127.0.0.1:"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden: cross-site request\n");
  ::testing::internal::CaptureStderr();
  // Sec-Fetch-Site is enough for a refusal, even without an Origin header.
  EXPECT_EQ(fetch({"POST", "/t/fw", {"Sec-Fetch-Site: cross-site"}, ""}).status, 403);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fetch({"POST", "/t/fw", {own, "Sec-Fetch-Site: same-origin"}, ""}).status, 200);
  // A request with neither header, as programs other than browsers send it, is let through.
  EXPECT_EQ(fetch({"POST", "/t/fw", {}, ""}).status, 200);
  // The same foreign origin that was refused for POST is accepted for GET: the check concerns
  // methods that write.
  EXPECT_EQ(fetch({"GET", "/t/fw", {"Origin: https://evil.example"}}).status, 200);
}

TEST_F(ApiTest, ArgumentFailures) {
  struct Case {
    HttpCall call;
    std::string mesg, data;
  };
  // When a rule fails, `mesg` is the rule's text and `data` the detail with the value and the
  // bound; other failures leave `data` empty. `limit` and `size` bring their own text, and `big`
  // gets the built-in one, which is translated and groups digits. An empty `size=` reads as the
  // number 0 and so fails its rule.
  const Case cases[] = {
      {{"GET", "/t/required"}, "missing required argument 't'", ""},
      {{"GET", "/t/args?limit=0"}, "1~1000", "value (0) less than min (1) (arg: limit)"},
      {{"GET", "/t/args?limit=abc"},
       "argument 'limit' is not valid (parsing \"abc\": invalid syntax)",
       ""},
      {{"GET", "/t/args?size="}, "大于0", "value (0) not greater than min (0) (arg: size)"},
      {{"GET", "/t/args?flag=yes"},
       "argument 'flag' is not valid (parsing \"yes\": invalid syntax)",
       ""},
      {{"GET", "/t/args?big=10001"},
       "value between 1~10,000",
       "value (10,001) greater than max (10,000) (arg: big)"},
      {{"GET", "/t/args?big=10001", {"Accept-Language: zh-CN,zh;q=0.9"}},
       "值必须在1~10,000之间",
       "参数'big'的值（10,001）太大，不能超过10,000"},
      {{"GET", "/t/required", {"Accept-Language: zh-CN,zh;q=0.9"}}, "缺少必须参数't'", ""},
      {{"POST", "/t/required", {"Accept-Language: zh"}}, "请输入手机号", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.path);
    HttpResult r = fetch(c.call);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r), (Json{{"code", 400}, {"data", c.data}, {"mesg", c.mesg}}));
  }
}

TEST_F(ApiTest, ReplyLanguageFollowsAcceptLanguage) {
  struct Case {
    std::vector<std::string> headers;
    std::string language, mesg;
  };
  // zh-CN is matched to zh-Hans; French, which has no translation here, and a missing header both
  // fall back to English.
  const Case cases[] = {
      {{"Accept-Language: zh-CN,zh;q=0.9"}, "zh-Hans", "缺少必须参数't'"},
      {{"Accept-Language: fr"}, "en", "missing required argument 't'"},
      {{}, "en", "missing required argument 't'"},
  };
  for (const Case& c : cases) {
    HttpResult r = fetch({"GET", "/t/required", c.headers});
    EXPECT_EQ(r.header.Get("Content-Language"), c.language);
    EXPECT_EQ(json(r)["mesg"], c.mesg);
  }
}

TEST_F(ApiTest, ArgumentSourcesAndTheirPrecedence) {
  // Returns what `echo` saw. A status other than 200 fails the test and prints the body, which
  // holds the reason.
  auto data = [](const HttpCall& c) {
    HttpResult r = fetch(c);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["data"];
  };
  // Path beats query.
  EXPECT_EQ(data({"GET", "/t/args/7?id=5"})["id"], Json::parse("[7]"));
  // Repeated query keys give every value; Get gives the first.
  Json d = data({"GET", "/t/args?id=1&ID=2&id=0x10"});
  // Keys that differ in case are one argument, its values keep the order of the query, and 0x10 is
  // read as hexadecimal 16.
  EXPECT_EQ(d["id"], Json::parse("[1,2,16]"));
  EXPECT_EQ(d["first_id"], 1);
  // Query beats form, form beats cookie, cookie beats X- header.
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // All four sources carry `v`; the one that ranks highest supplies the whole list, and the others
  // add nothing.
  EXPECT_EQ(
      data({"POST", "/t/args?v=query", {form, "Cookie: v=cookie", "X-V: header"}, "v=form"})["v"],
      Json::parse(R"(["query"])"));
  // With the query gone the form wins, and its repeated field gives both values.
  EXPECT_EQ(
      data({"POST", "/t/args", {form, "Cookie: v=cookie", "X-V: header"}, "v=form&v=again"})["v"],
      Json::parse(R"(["form","again"])"));
  // Unlike query and form, a repeated cookie does not give a list: the later one replaces the
  // earlier.
  EXPECT_EQ(data({"GET", "/t/args", {"Cookie: v=cookie; v=later", "X-V: header"}})["v"],
            Json::parse(R"(["later"])"));
  EXPECT_EQ(data({"GET", "/t/args", {"X-V: one", "x-v: two"}})["v"],
            Json::parse(R"(["one","two"])"));
  // X-T is the argument t; a cookie named T is not (cookie names keep their case).
  EXPECT_EQ(data({"GET", "/t/args", {"X-T: token1"}})["t"], "token1");
  d = data({"GET", "/t/args", {"Cookie: T=token2"}});
  EXPECT_EQ(d["t"], "");
  // The cookie is not lost: it appears among the undeclared arguments under its unchanged name.
  EXPECT_EQ(d["extra"]["T"], Json::parse(R"(["token2"])"));
  // Defaults: absent gives the default without running rules; empty text is skipped for
  // text parameters; an empty boolean is true.
  d = data({"GET", "/t/args?v=&flag"});
  EXPECT_EQ(d["limit"], 10);
  // `size` was not sent; its default makes `Has` true.
  EXPECT_EQ(d["has_size"], true);
  // The empty `v=` counts as no value at all for a text parameter, so the list is empty and does
  // not hold an empty string.
  EXPECT_EQ(d["v"], Json::array());
  EXPECT_EQ(d["flag"], Json::parse("[true]"));
  // Undeclared arguments stay available.
  d = data({"POST", "/t/args", {form}, "user=bob&Pass=x"});
  EXPECT_EQ(d["extra"]["user"], Json::parse(R"(["bob"])"));
  // Sent as "Pass" and found as "pass": form names are put in lower case, unlike cookie names.
  EXPECT_EQ(d["extra"]["pass"], Json::parse(R"(["x"])"));
}

TEST_F(ApiTest, JsonAndMultipartBodies) {
  const std::string json_type = "Content-Type: application/json; charset=utf-8";
  // The body packs several edge cases into one object: an upper-case key, a list of values, a
  // null, a number with a trailing zero, a nested object with a brace inside a string, and text
  // after the closing brace, which is ignored.
  HttpResult r = fetch(
      {"POST",
       "/t/args",
       {json_type},
       R"({"id": 5, "V": ["a", "b"], "n": null, "f": 5.50, "o": {"k" : [1, "}"]}} trailing)"});
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = json(r)["data"];
  EXPECT_EQ(d["id"], Json::parse("[5]"));
  EXPECT_EQ(d["v"], Json::parse(R"(["a","b"])"));
  // A null becomes an empty string and keeps the argument present.
  EXPECT_EQ(d["extra"]["n"], Json::parse(R"([""])"));
  // Numbers keep the digits as written; a round trip through a double would give 5.5.
  EXPECT_EQ(d["extra"]["f"], Json::parse(R"(["5.50"])"));
  // A nested value is passed on as its source text, with the original spacing.
  EXPECT_EQ(d["extra"]["o"], Json::parse(R"(["{\"k\" : [1, \"}\"]}"])"));
  // The body of a GET is not read.
  r = fetch({"GET", "/t/args", {json_type}, R"({"id": 5})"});
  // The body would give 5; an empty list shows that it was left alone.
  EXPECT_EQ(json(r)["data"]["id"], Json::array());

  // Text before the first boundary is to be skipped, and the boundary is announced in quotes in
  // the header below.
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nfield value\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n--XyZ--\r\n";
  r = fetch({"POST", "/t/args", {"Content-Type: multipart/form-data; boundary=\"XyZ\""}, body});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["data"]["v"], Json::parse(R"(["field value"])"));
  // A part with a file name is not an argument, so it does not turn up among the undeclared ones
  // either.
  EXPECT_FALSE(json(r)["data"]["extra"].contains("upload"));
}

TEST_F(ApiTest, UnreadableBodiesAnswer500WithTheParserError) {
  const std::pair<std::string, std::string> bodies[] = {
      {"application/json", R"({"id": 5,)"},
      {"application/json", R"([1, 2])"},
      {"application/json", R"({"id": tru})"},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nno end"},
      {"multipart/form-data", "--b--"},
      {"application/x-www-form-urlencoded", "v=%zz"},
      // What would cost far more to parse than its size: too many fields, too deep a value.
      {"application/x-www-form-urlencoded",
       [] {
         std::string form;
         // 1,000 ampersands separate 1,001 pieces, the last of them empty.
         for (int i = 0; i < 1000; ++i) form += "a&";
         return form;
       }()},
      {"application/json",
       [] {
         std::string many = "{";
         for (int i = 0; i < 1001; ++i) many += "\"k" + std::to_string(i) + "\":1,";
         // Turns the last comma into the closing brace, so the object is valid JSON and can be
         // refused for its 1,001 members alone.
         many.back() = '}';
         return many;
       }()},
      {"application/json", R"({"v":)" + std::string(65, '[') + std::string(65, ']') + "}"},
      {"multipart/form-data; boundary=b",
       [] {
         std::string form;
         for (int i = 0; i < 1001; ++i)
           form += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
         // The closing boundary makes the form complete, so the number of its parts, 1,001, is
         // what gets it refused.
         return form + "--b--\r\n";
       }()},
  };
  for (const auto& [type, body] : bodies) {
    // Cut to 80 characters because some of the bodies are many thousands long.
    SCOPED_TRACE(body.substr(0, 80));
    HttpResult r = fetch({"POST", "/t/args?x=1", {"Content-Type: " + type}, body});
    EXPECT_EQ(r.status, 500);
    Json j = json(r);
    // `uri` carries the query string as well, which is why the request has one.
    EXPECT_EQ(j["data"], (Json{{"func", "parseArgs"}, {"uri", "/t/args?x=1"}, {"method", "POST"}}));
    // The wording belongs to the parser that failed, so the test asks merely for some text.
    EXPECT_FALSE(j["mesg"].get<std::string>().empty());
  }
}

TEST_F(ApiTest, TraceFollowsTraceparentAndRecordsTheOutcome) {
  {
    std::lock_guard lock(traces_->mu);
    // Earlier tests leave their traces in the shared list; the count of two below needs an empty
    // start.
    traces_->closed.clear();
  }
  fetch({"GET",
         "/t/args/3?v=x",
         {"Traceparent: 00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01"}});
  fetch({"GET",
         "/t/direct",
         {"Traceparent: 01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}});
  std::vector<TraceContext> traces;
  {
    std::lock_guard lock(traces_->mu);
    // Copied under the lock, so the checks below can use references without holding it.
    traces = traces_->closed;
  }
  // An assertion rather than an expectation, because the code below indexes both elements.
  ASSERT_EQ(traces.size(), 2u);
  const TraceContext& a = traces[0];
  // The header gave the ids in upper case; they are kept in lower case. The caller's span id
  // becomes the parent, and the request gets a new span id of its own.
  EXPECT_EQ(a.TraceId, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(a.ParentSpanId, "b7ad6b7169203331");
  EXPECT_EQ(a.Flags, 1);
  EXPECT_EQ(a.SpanId.size(), 16u);
  // The span is named after the path requested, without the query, while `Route` holds the pattern
  // that matched.
  EXPECT_EQ(a.SpanName, "GET /t/args/3");
  EXPECT_EQ(a.Route, "/t/args/{id}");
  EXPECT_LE(a.StartTime, a.EndTime);
  ASSERT_TRUE(a.reply);
  EXPECT_EQ(a.reply->Code, 200);

  const TraceContext& b = traces[1];  // malformed (version 01): a new trace
  EXPECT_EQ(b.TraceId.size(), 32u);
  EXPECT_NE(b.TraceId, a.TraceId);
  EXPECT_EQ(b.ParentSpanId, "");
  ASSERT_TRUE(b.reply);
  // `Raw` marks a response that the action wrote itself; its code and type are taken from what was
  // written, 202 and text/csv.
  EXPECT_TRUE(b.reply->Raw);
  EXPECT_EQ(b.reply->Code, 202);
  EXPECT_EQ(b.reply->mime, "text/csv");
}

TEST(HandlerTest, DeclarationMistakesRaise) {
  EXPECT_THROW(
      {
        try {
          // " ID " collides with "id" because names are trimmed and compared in lower case.
          Handler("GET").WithParams({Param::Int("id"), Param::Text(" ID ")});
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "duplicated param: id");
          // Thrown on so that the surrounding EXPECT_THROW sees it; the inner catch is there just
          // to check the text.
          throw;
        }
      },
      Error);
  // A numeric range on a text parameter and a text default on a number are refused at declaration,
  // before a request can meet them.
  EXPECT_THROW(Param::Text("x").ValueBetween(1, 2), Error);
  EXPECT_THROW(Param::Int("x").Default("text"), Error);
  EXPECT_EQ(New("api/x")->Endpoint(), "/api/x");
  // The trailing dots of a wildcard that takes the rest of the path are not part of its name.
  EXPECT_EQ(New("/api/{a}/b/{rest...}")->PathArgs(), (std::vector<std::string>{"a", "rest"}));
}

}  // namespace
}  // namespace orvo::endpoint
