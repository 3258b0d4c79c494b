/*
 * Turns endpoint declarations into routes and takes each request through checks, argument parsing,
 * actions and reply. The builder calls collect a pattern and its handlers, and Register mounts the
 * shared API on one or more routers. ServeHTTP applies the CORS policy and picks a handler by
 * method; serveMethod then hands the parsed arguments from action to action until one produces an
 * outcome. Failures thrown by parsing or actions become responses too, and the outcome goes to
 * ApiOnExit. Declarations should be finished before serving, since requests read them without a
 * lock.
 */
#include "endpoint/api.h"

#include <cctype>

#include "core/failure.h"
#include "core/throw_stack.h"
#include "endpoint/message.h"
#include "endpoint/trace.h"

namespace orvo::endpoint {

namespace {

CorsPolicy& defaultCors() {
  static CorsPolicy policy;  // written at start-up, before serving
  return policy;
}

// Names of the wildcards "{name}" and "{name...}" of a pattern, in order.
std::vector<std::string> wildcardNames(std::string_view pattern) {
  std::vector<std::string> names;
  for (size_t open = pattern.find('{'); open != std::string_view::npos;
       open = pattern.find('{', open + 1)) {
    size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    if (name.ends_with("...")) name.remove_suffix(3);
    bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    // "{id}" gives id and "{path...}" gives path, while "{$}" is skipped because its content is
    // not a word.
    if (word) names.emplace_back(name);
  }
  return names;
}

// A failure that escaped an endpoint: its text, then the frames where it was raised.
void reportFailure(const std::string& text, const std::string& frames) {
  LogLine(frames.empty() ? text : text + "\n" + frames);
}

}  // namespace

// Lets an action return an error instead of throwing it; serveMethod answers with status 500 and
// this text.
std::exception_ptr Failure(std::string text) {
  return std::make_exception_ptr(Error(std::move(text)));
}

RateLimiter::RateLimiter(double rate, int burst, bool per_client)
    : rate_(rate), burst_(burst), per_client_(per_client) {}

// A token bucket per key: each request costs one token and rate_ tokens flow in per second. With
// rate 2 and burst 5, an emptied bucket holds 1 token after half a second and lets one request
// through; after ten seconds it holds 5, not 20.
bool RateLimiter::Allow(const std::string& client) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // The tokens of a bucket now: what it held, plus what flowed in since, up to the burst.
  auto level = [&](const Bucket& b) {
    return std::min(burst_, b.tokens + rate_ * std::chrono::duration<double>(now - b.last).count());
  };
  // Without per_client all requests share one key and so draw from the same bucket.
  const std::string key = per_client_ ? client : std::string();
  // Clients whose bucket has filled up again are like new ones: forget them, so that many
  // clients cannot grow the table without bound.
  if (buckets_.size() >= kMaxClients && !buckets_.count(key)) {
    std::erase_if(buckets_, [&](const auto& entry) { return level(entry.second) >= burst_; });
    // If no bucket could be dropped, a new client is turned away, while clients already in the
    // table keep being served.
    if (buckets_.size() >= kMaxClients) return false;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  // Tokens and time are updated together, even for a request that is then refused, so the same
  // interval is not credited twice and fractions of a token carry over.
  b.tokens = level(b);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Handler::Handler(std::string method) : method_(std::move(method)) {}

Handler& Handler::Help(std::string text) {
  help_ = std::move(text);
  return *this;
}

// Repeated calls add to the list. Each parameter is compared with those already added, so a
// duplicate inside one list is caught as well, when the endpoint is declared.
Handler& Handler::WithParams(std::initializer_list<Param> params) {
  for (const Param& p : params) {
    for (const Param& q : params_)
      if (q.name() == p.name()) Raise("duplicated param: " + p.name());
    params_.push_back(p);
  }
  return *this;
}

Handler& Handler::Actions(std::vector<Action> actions) {
  actions_ = std::move(actions);
  return *this;
}

Handler& Handler::Access(AccessRule rule) {
  access_ = std::move(rule);
  return *this;
}

Handler& Handler::Limit(std::shared_ptr<RateLimiter> limiter) {
  limiter_ = std::move(limiter);
  return *this;
}

Handler& Handler::Panic(PanicHandler handler) {
  panic_ = std::move(handler);
  return *this;
}

// path_args_ is computed from endpoint_, so the class must declare endpoint_ first: members are
// initialised in declaration order, not in the order written here.
API::API(std::string pattern)
    : endpoint_(pattern.starts_with("/") ? std::move(pattern) : "/" + pattern),
      path_args_(wildcardNames(endpoint_)) {}

API& API::Handle(Handler h) {
  // Copied before h is moved from, as the order in which call arguments are evaluated is not
  // fixed. A second handler for the same method replaces the first.
  std::string method = h.method();
  handlers_.insert_or_assign(std::move(method), std::move(h));
  return *this;
}

API& API::BodyLimit(size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

API& API::Immediate() {
  immediate_ = true;
  return *this;
}

API& API::Cors(CorsPolicy policy) {
  cors_ = std::move(policy);
  return *this;
}

void API::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  // The default is taken at the first request, so it may be set after the API was created; a
  // policy of its own wins. call_once keeps simultaneous first requests from writing cors_
  // together.
  std::call_once(cors_once_, [this] {
    if (!cors_) cors_ = defaultCors();
  });
  if (cors_) cors_(w, r);

  auto it = handlers_.find(r.method);
  // HEAD without a handler of its own is answered here, before "*" is tried, with the list of
  // declared methods.
  if (it == handlers_.end() && r.method == "HEAD" && !handlers_.empty()) {
    std::string allow;
    for (const auto& [method, h] : handlers_) {
      if (method == "*") continue;
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    w.Header().Set("Date", http::HttpDate());
    w.Header().Set("Allow", allow);
    w.WriteHeader(200);
    return;
  }
  if (it == handlers_.end()) it = handlers_.find("*");
  if (it == handlers_.end()) {
    // An unhandled OPTIONS request gets no error, which leaves the response as the CORS policy set
    // it.
    if (r.method != "OPTIONS") http::PlainError(w, "Method Not Allowed", 405);
    return;
  }
  serveMethod(it->second, w, r);
}

void API::serveMethod(const Handler& h, http::ResponseWriter& w, http::Request& r) const {
  if (IsCrossSiteWrite(r, cors_)) {
    http::PlainError(w, "Forbidden: cross-site request", 403);
    Logf("endpoint: refused cross-site %s %s from %s (origin '%s', site '%s')", r.method, r.path,
         r.remote_addr, r.header.Get("Origin"), r.header.Get("Sec-Fetch-Site"));
    return;
  }
  if (h.access_ && !IsTrustedRequest(h.access_->trusted, r, h.access_->use_forwarded_for)) {
    http::PlainError(w, "Not Found", 404);
    Logf("qiv.IsRemoteAllowed: bloked access from %s", r.remote_addr);
    return;
  }
  // Checked after the access rule, so requests refused there use up no tokens.
  if (h.limiter_ && !h.limiter_->Allow(ClientHost(r))) {
    http::PlainError(w, "Too Many Requests", 429);
    Logf("qiv.IsRateLimited: too many requests from %s", r.remote_addr);
    return;
  }
  // Requests refused above have returned already, so they reach neither ApiOnEnter nor ApiOnExit.
  ApiOnEnter(r, endpoint_);
  const Printer& printer = MatchPreferredLanguage(r);
  w.Header().Set("Content-Language", printer.tag());
  Args args(&printer);

  auto emit = [&](Reply reply) {
    reply.SetPrinter(&printer);
    reply.Emit(w);
    return std::optional<Reply>(std::move(reply));
  };
  auto run = [&]() -> std::optional<Reply> {
    if (auto failure = ParseArgs(r, h.params_, args)) return emit(std::move(*failure));
    // The trace keeps a pointer to the local args, which lives until this function returns and so
    // is still valid in ApiOnExit.
    if (TraceContext* t = GetTraceContext(r)) t->args = &args;
    if (h.actions_.empty()) return emit(Reply::Msg(501, "Not Implemented"));
    for (size_t i = 0; i < h.actions_.size(); ++i) {
      ActionResult result = h.actions_[i](args, w, r);
      if (std::holds_alternative<std::monostate>(result)) return std::nullopt;
      if (Reply* reply = std::get_if<Reply>(&result)) return emit(std::move(*reply));
      if (auto* err = std::get_if<std::exception_ptr>(&result))
        return emit(Reply::Msg(500, ErrorText(*err)));
      // Returned Args become the input of the next action. The last action has no successor to
      // answer for it, so handing on Args there ends in a 500.
      args = std::move(std::get<Args>(result));
      if (i + 1 == h.actions_.size()) return emit(Reply::Msg(500, "action chain broken"));
    }
    return std::nullopt;
  };

  std::optional<Reply> outcome;
  try {
    outcome = run();
  } catch (const Reply& raised) {
    w.Reset();
    outcome = emit(raised);
  } catch (const std::exception& e) {
    // Drops what the action had already put into the response, so that the error reply does not
    // mix with it.
    w.Reset();
    if (std::optional<Reply> reply = ReplyOf(e)) {
      // The cause of an outage is for the operator: one line, no call stack.
      if (reply->Code == 503) reportFailure(e.what(), {});
      outcome = emit(std::move(*reply));
    } else {
      // The cast yields the address of the complete thrown object, which can differ from that of
      // its std::exception base.
      reportFailure(e.what(), ThrowStack(dynamic_cast<const void*>(&e)));
      outcome = h.panic_(w, std::current_exception());
    }
  } catch (...) {
    reportFailure("unknown failure", {});
    w.Reset();
    outcome = h.panic_(w, std::current_exception());
  }
  if (!outcome) {
    // The action wrote the response itself: its status and content type are the outcome.
    Reply written(w.status() ? w.status() : 200);
    written.Raw = true;
    written.mime = w.sent_headers().Get("Content-Type");
    outcome = std::move(written);
  }
  ApiOnExit(r, std::move(outcome));
}

std::shared_ptr<API> New(std::string pattern) { return std::make_shared<API>(std::move(pattern)); }

void Register(std::shared_ptr<API> api, std::initializer_list<Router*> routers) {
  const std::string& ep = api->Endpoint();
  std::vector<std::string> patterns;
  // "/docs/?" is mounted as both "/docs/" and "/docs"; "/?" only as "/", since the shorter form
  // would be empty.
  if (ep.ends_with("/?")) {
    patterns.push_back(ep.substr(0, ep.size() - 1));
    if (ep.size() > 2) patterns.push_back(ep.substr(0, ep.size() - 2));
  } else {
    patterns.push_back(ep);
  }
  std::vector<Router*> targets(routers);
  if (targets.empty()) targets.push_back(&DefaultRouter());
  // Each route's closure shares ownership of the API and keeps it alive. Body limit and immediate
  // flag are read now, so they must be set before registering.
  for (Router* router : targets)
    for (const std::string& p : patterns)
      router->Handle(
          p, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
          api->BodyLimit(), api->immediate());
}

void SetDefaultCors(CorsPolicy policy) { defaultCors() = std::move(policy); }

}  // namespace orvo::endpoint
