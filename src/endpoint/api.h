#pragma once
// The endpoint framework: every JSON endpoint of the system is an `API` (a URL pattern)
// with one `Handler` per HTTP method; a handler declares its parameters and runs a chain of
// `Action`s. Endpoints are declared and registered with a router at program initialisation
// (single-threaded) and only read afterwards.
//
//   auto api = endpoint::New("/api/device/children");
//   api->Handle(endpoint::Handler("GET")
//                   .Help("获取第一级子设备")
//                   .WithParams({Param::Int("id").IsRequired(),
//                                Param::Int("limit").Default(10).ValueBetween(1, 1000, "1~1000")})
//                   .Actions({guard, children}));
//   endpoint::Register(api, {&router});
//
// Serving one request (`API::ServeHTTP`): the CORS policy; dispatch by method (HEAD without
// a handler of its own is served as GET, a method without a handler 405 with Allow, OPTIONS
// without one Allow and nothing more);
// the access rule (404 and a line on standard error for an untrusted client, see `AccessRule`
// for 403 and 421); the rate
// limiter (429); the trace; the reply language (Content-Language); the arguments as they
// arrived (500 envelope for an unreadable body); the guard, when the method has one
// (`GuardAction`); the declared parameters (400 envelope); then the other actions in order. A
// `Reply` returned or raised by an action is written in the request's language, and so is the reply
// of a raised failure whose kind concerns the request (`ReplyOf`: not found 404, invalid input 400)
// or an outage (unavailable: 503 with a fixed message, its cause on one line of standard error);
// any other raised failure is written to standard error with the call stack where it was raised and
// answered 500 with a fixed message.

#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/netrange.h"
#include "endpoint/args.h"
#include "endpoint/reply.h"
#include "endpoint/router.h"
#include "endpoint/security.h"
#include "http/http.h"

namespace orvo::endpoint {

// What an action returns:
//   std::monostate      the action wrote the response itself; the chain ends
//   Args                continue with these arguments (usually `std::move(args)`)
//   Reply               write this reply; the chain ends
//   std::exception_ptr  a failure: 500 with its text as the message
using ActionResult = std::variant<std::monostate, Args, Reply, std::exception_ptr>;
using Action = std::function<ActionResult(Args&, http::ResponseWriter&, http::Request&)>;

// The request guard of protected methods: an action that lets a request through or ends it
// with a refusal, together with what it can tell from the request's head alone. A method whose
// first action is a `GuardAction` is guarded: the server then reads no more of a request's
// body than the verdict on its head allows (`Router::Traits`), and a request whose body was
// left unread meets only the guard, on the arguments of its head; what the guard lets through
// after all is answered 413. Copyable, usable wherever an `Action` is.
class GuardAction {
 public:
  using Check = std::function<ActionResult(Args&, http::ResponseWriter&, http::Request&)>;
  using Judge = std::function<HeadVerdict(const http::Request& head)>;
  GuardAction(Check check, Judge judge) : check_(std::move(check)), judge_(std::move(judge)) {}

  ActionResult operator()(Args& args, http::ResponseWriter& w, http::Request& r) const {
    return check_(args, w, r);
  }
  // Runs on the I/O thread that read the head: cheap, no outside call.
  HeadVerdict JudgeHead(const http::Request& head) const { return judge_(head); }

 private:
  Check check_;
  Judge judge_;
};

// A failure result for an action: `return Failure("no such thing");`.
std::exception_ptr Failure(std::string text);

// A token bucket: `rate` requests per second on average, bursts of up to `burst`; with
// `per_client`, one bucket per client (an address, or any other key: a mobile number, an
// account). At most kMaxClients buckets are kept: a new client that finds the table full
// makes the fullest eighth be forgotten (buckets that filled up again are like new ones, and
// those next to full forget the least), so a client within its own limit is never refused
// for want of room, and one that used its bucket up is forgotten last. Safe for concurrent
// use.
class RateLimiter {
 public:
  static constexpr size_t kMaxClients = 10'000;

  RateLimiter(double rate, int burst, bool per_client = false);
  // Takes a token from the bucket of `client` (ignored without `per_client`); false when
  // there is none.
  bool Allow(const std::string& client = {});
  // Gives back a token that `Allow` took, for a request that turned out not to count; nothing
  // when the client has been forgotten since.
  void Return(const std::string& client = {});

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Bucket {
    double tokens;
    Time last;
  };
  // The tokens of `b` at `now`: what it held, plus what flowed in since, up to the burst.
  double level(const Bucket& b, Time now) const;
  // Forgets the fullest eighth of the buckets.
  void makeRoom(Time now);

  std::mutex mu_;
  const double rate_, burst_;
  const bool per_client_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
};

// Who may call a method: the trusted networks, and whether X-Forwarded-For is consulted. A
// caller outside them is answered 404; with `refuse_forwarded`, so is not, but a request that
// a trusted proxy forwards on behalf of an outside client is answered 403. Either way a
// caller must name the service by one of its own names `hosts` (`IsOwnHost`), else 421.
struct AccessRule {
  NetRange trusted;
  bool use_forwarded_for = false;
  bool refuse_forwarded = false;
  HostNames hosts;
};

// One method of one endpoint.
class Handler {
 public:
  explicit Handler(std::string method);

  Handler& Help(std::string text);
  // Adds parameter declarations; a name declared twice raises "duplicated param: <name>".
  Handler& WithParams(std::initializer_list<Param> params);
  Handler& Actions(std::vector<Action> actions);
  // The method always answers `reply`, as a chain of one action returning it would, once the
  // access rule, the limiter and the parameters let a request through. A reply without a
  // message reads the same in every language: its envelope is encoded once, here, and every
  // request is answered with a copy of that text.
  Handler& Fixed(Reply reply);
  Handler& Access(AccessRule rule);
  Handler& Limit(std::shared_ptr<RateLimiter> limiter);
  Handler& Panic(PanicHandler handler);

  const std::string& method() const { return method_; }
  const std::string& help() const { return help_; }
  const std::vector<Param>& params() const { return params_; }

 private:
  friend class API;
  std::string method_;
  std::string help_;
  std::vector<Param> params_;  // in declaration order
  std::vector<Action> actions_;
  PanicHandler panic_ = ApiPanicHandler;
  std::optional<AccessRule> access_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<GuardAction> guard_;  // the first action, when it is the guard
  struct FixedReply {
    Reply reply;
    std::string body;  // its envelope; empty when it has a message to translate
  };
  std::shared_ptr<const FixedReply> fixed_;  // set by Fixed
};

class API {
 public:
  // `pattern` gets a leading "/" when it has none.
  explicit API(std::string pattern);

  // Attaches `h` under its method ("*" serves every method without its own handler); a
  // second handler for a method replaces the first.
  API& Handle(Handler h);
  // The endpoint's own CORS policy instead of the default of the router it is registered with.
  API& Cors(CorsPolicy policy);
  // Request bodies of up to `bytes` (default `kBodyLimit`); a larger one is refused with 413
  // before it is read.
  API& BodyLimit(size_t bytes);
  size_t BodyLimit() const { return body_limit_; }
  // Declares that every handler of the endpoint answers at once from memory, never waiting
  // for a database, a peer or a file: the server runs it on the thread that read the
  // request instead of handing it to a worker (`http::RouteTraits`).
  API& Immediate();
  bool immediate() const { return immediate_; }

  const std::string& Endpoint() const { return endpoint_; }
  // Names of the pattern's wildcards, in pattern order.
  const std::vector<std::string>& PathArgs() const { return path_args_; }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  // What the guard of the request's method tells from its head (`GuardAction`); an unguarded
  // method passes.
  HeadVerdict JudgeHead(const http::Request& head) const;

 private:
  const Handler* handlerOf(const std::string& method) const;
  // The methods the endpoint answers, as an Allow header lists them.
  std::string allowed() const;
  void serveMethod(const Handler& h, http::ResponseWriter& w, http::Request& r) const;

  std::string endpoint_;
  std::vector<std::string> path_args_;
  std::map<std::string, Handler> handlers_;
  size_t body_limit_ = kBodyLimit;
  bool immediate_ = false;
  CorsPolicy cors_;  // the own policy, else the router's default once registered
  Tracing tracing_;  // the router's, once registered
  std::shared_ptr<const NetRange> proxies_;  // the router's, once registered
  friend void Register(std::shared_ptr<API> api, std::initializer_list<Router*> routers);
};

std::shared_ptr<API> New(std::string pattern);

// Binds the endpoint to each of `routers` (at least one); an endpoint without a CORS policy of
// its own adopts the first router's default (`Router::Cors`), and every endpoint its tracing and
// trusted proxies. A
// pattern ending in "/?" is bound twice: with the final "?" removed and with "/?" removed.
// Endpoints are registered before the router serves.
void Register(std::shared_ptr<API> api, std::initializer_list<Router*> routers);

}  // namespace orvo::endpoint
