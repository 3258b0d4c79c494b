#include "endpoint/api.h"

#include <cctype>
#include <set>

#include "core/failure.h"
#include "core/throw_stack.h"
#include "endpoint/message.h"
#include "endpoint/trace.h"

namespace orvo::endpoint {

namespace {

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

double RateLimiter::level(const Bucket& b, Time now) const {
  return std::min(burst_, b.tokens + rate_ * std::chrono::duration<double>(now - b.last).count());
}

void RateLimiter::makeRoom(Time now) {
  std::vector<std::pair<double, decltype(buckets_)::iterator>> by_level;
  by_level.reserve(buckets_.size());
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it)
    by_level.emplace_back(level(it->second, now), it);
  // An eighth at a time: a crowded table costs a few steps per new client, not a full pass.
  const auto forget = by_level.begin() + static_cast<ptrdiff_t>(by_level.size() / 8 + 1);
  std::nth_element(by_level.begin(), forget - 1, by_level.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto entry = by_level.begin(); entry != forget; ++entry) buckets_.erase(entry->second);
}

bool RateLimiter::Allow(const std::string& client) {
  std::lock_guard lock(mu_);
  const Time now = std::chrono::steady_clock::now();
  const std::string key = per_client_ ? client : std::string();
  if (buckets_.size() >= kMaxClients && !buckets_.contains(key)) makeRoom(now);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  b.tokens = level(b, now);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::Return(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(per_client_ ? client : std::string());
  if (it == buckets_.end()) return;
  const Time now = std::chrono::steady_clock::now();
  it->second.tokens = std::min(burst_, level(it->second, now) + 1);
  it->second.last = now;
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
  guard_.reset();
  fixed_.reset();
  if (!actions_.empty())
    if (const auto* guard = actions_.front().target<GuardAction>()) guard_ = *guard;
  return *this;
}

Handler& Handler::Fixed(Reply reply) {
  Actions(
      {[reply](Args&, http::ResponseWriter&, http::Request&) -> ActionResult { return reply; }});
  std::string body = reply.mesg.empty() ? reply.Body() : std::string();
  fixed_ = std::make_shared<const FixedReply>(FixedReply{std::move(reply), std::move(body)});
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
  const Handler* h = handlerOf(r.method);
  // HEAD is GET without the body: the same guard, status and headers (the server drops the
  // body).
  if (!h && r.method == "HEAD") h = handlerOf("GET");
  if (!h) h = handlerOf("*");
  if (!h) w.Header().Set("Allow", allowed());
  if (cors_) cors_(w, r);
  if (!h) {
    // OPTIONS learns the methods (a pre-flight's 204 is written already); anything else is
    // refused with them.
    if (r.method != "OPTIONS") http::PlainError(w, "Method Not Allowed", 405);
    return;
  }
  serveMethod(*h, w, r);
}

std::string API::allowed() const {
  std::set<std::string> methods = {"OPTIONS"};
  for (const auto& entry : handlers_)
    if (entry.first != "*") methods.insert(entry.first);
  if (methods.count("GET")) methods.insert("HEAD");
  std::string allow;
  for (const std::string& m : methods) allow += (allow.empty() ? "" : ", ") + m;
  return allow;
}

const Handler* API::handlerOf(const std::string& method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : &it->second;
}

HeadVerdict API::JudgeHead(const http::Request& head) const {
  const Handler* h = handlerOf(head.method);
  if (!h && head.method != "HEAD") h = handlerOf("*");
  return h && h->guard_ ? h->guard_->JudgeHead(head) : HeadVerdict::kPasses;
}

void API::serveMethod(const Handler& h, http::ResponseWriter& w, http::Request& r) const {
  if (IsCrossSiteWrite(r, cors_, proxies_ ? *proxies_ : NetRange())) {
    http::PlainError(w, "Forbidden: cross-site request", 403);
    Logf(
        "endpoint: refused cross-site %s %s from %s (origin '%s', host '%s', forwarded host "
        "'%s', site '%s')",
        r.method, r.path, r.remote_addr, r.header.Get("Origin"), r.header.Get("Host"),
        r.header.Get("X-Forwarded-Host"), r.header.Get("Sec-Fetch-Site"));
    return;
  }
  if (h.access_) {
    const AccessRule& rule = *h.access_;
    if (!IsTrustedRequest(rule.trusted, r, rule.use_forwarded_for)) {
      http::PlainError(w, "Not Found", 404);
      Logf("qiv.IsRemoteAllowed: bloked access from %s", r.remote_addr);
      return;
    }
    if (rule.refuse_forwarded && IsForwardedForOutsider(rule.trusted, r)) {
      http::PlainError(w, "Forbidden: forwarded for a client outside the trusted networks", 403);
      Logf("endpoint: refused %s %s forwarded by %s for '%s'", r.method, r.path, r.remote_addr,
           r.header.Get("X-Forwarded-For"));
      return;
    }
    if (!IsOwnHost(r, rule.hosts)) {
      http::PlainError(w, "Misdirected Request: unknown host name (server.hosts)", 421);
      Logf("endpoint: refused %s %s from %s for host '%s', not one of server.hosts", r.method,
           r.path, r.remote_addr, r.header.Get("Host"));
      return;
    }
  }
  if (h.limiter_ && !h.limiter_->Allow(ClientHost(r))) {
    http::PlainError(w, "Too Many Requests", 429);
    Logf("qiv.IsRateLimited: too many requests from %s", r.remote_addr);
    return;
  }
  ApiOnEnter(r, endpoint_, tracing_);
  const Printer& printer = MatchPreferredLanguage(r);
  w.Header().Set("Content-Language", printer.tag());
  Args args(&printer);

  auto emit = [&](Reply reply) {
    reply.SetPrinter(&printer);
    reply.Emit(w);
    return std::optional<Reply>(std::move(reply));
  };
  // An action's result: the arguments to go on with, or the reply that ends the request (none
  // when the action wrote the response itself).
  auto step = [&](ActionResult result) -> std::variant<Args, std::optional<Reply>> {
    if (std::holds_alternative<std::monostate>(result)) return std::nullopt;
    if (Reply* reply = std::get_if<Reply>(&result)) return emit(std::move(*reply));
    if (auto* err = std::get_if<std::exception_ptr>(&result))
      return emit(Reply::Msg(500, ErrorText(*err)));
    return std::move(std::get<Args>(result));
  };
  const bool fixed = h.fixed_ && !h.fixed_->body.empty();
  // The fixed reply, once the arguments let the request through; only a trace keeps it.
  auto writeFixed = [&]() -> std::optional<Reply> {
    h.fixed_->reply.Emit(w, h.fixed_->body);
    return GetTraceContext(r) ? std::optional<Reply>(h.fixed_->reply) : std::nullopt;
  };
  auto run = [&]() -> std::optional<Reply> {
    // Without parameters, a body to read or a trace to record them, the arguments can neither
    // refuse a fixed reply nor be seen: they are not gathered.
    if (fixed && h.params_.empty() && !GetTraceContext(r) && !r.header.Has("Content-Type"))
      return writeFixed();
    http::Values gathered;
    if (auto failure = ReadArgs(r, gathered)) return emit(std::move(*failure));
    size_t next = 0;
    if (h.guard_) {
      // The guard before the parameters are judged: a caller it refuses learns nothing of
      // them. It reads the token among the arguments as they arrived.
      args.SetExtra(gathered);
      auto passed = step((*h.guard_)(args, w, r));
      if (auto* end = std::get_if<std::optional<Reply>>(&passed)) return std::move(*end);
      args = std::move(std::get<Args>(passed));
      // A body left unread belonged to a request the guard refused from its head; what it
      // lets through after all is too large.
      if (r.body_unread) return emit(Reply::Msg(413, "Request Entity Too Large"));
      next = 1;
    }
    if (auto failure = CheckArgs(h.params_, std::move(gathered), args))
      return emit(std::move(*failure));
    if (TraceContext* t = GetTraceContext(r)) t->args = &args;
    if (fixed) return writeFixed();
    if (h.actions_.empty()) return emit(Reply::Msg(501, "Not Implemented"));
    if (next == h.actions_.size()) return emit(Reply::Msg(500, "action chain broken"));
    for (size_t i = next; i < h.actions_.size(); ++i) {
      auto result = step(h.actions_[i](args, w, r));
      if (auto* end = std::get_if<std::optional<Reply>>(&result)) return std::move(*end);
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
    w.Reset();
    if (std::optional<Reply> reply = ReplyOf(e)) {
      // The cause of an outage is for the operator: one line, no call stack.
      if (reply->Code == 503) reportFailure(e.what(), {});
      outcome = emit(std::move(*reply));
    } else {
      reportFailure(e.what(), ThrowStack(dynamic_cast<const void*>(&e)));
      outcome = h.panic_(w, std::current_exception());
    }
  } catch (...) {
    reportFailure("unknown failure", {});
    w.Reset();
    outcome = h.panic_(w, std::current_exception());
  }
  if (!outcome && GetTraceContext(r)) {
    // The action wrote the response itself: its status and content type are the outcome, which
    // only a trace keeps.
    Reply written(w.status() ? w.status() : 200);
    written.Raw = true;
    written.mime = w.sent_headers().Get("Content-Type");
    outcome = std::move(written);
  }
  ApiOnExit(r, std::move(outcome), tracing_);
}

std::shared_ptr<API> New(std::string pattern) { return std::make_shared<API>(std::move(pattern)); }

void Register(std::shared_ptr<API> api, std::initializer_list<Router*> routers) {
  const std::string& ep = api->Endpoint();
  std::vector<std::string> patterns;
  if (ep.ends_with("/?")) {
    patterns.push_back(ep.substr(0, ep.size() - 1));
    if (ep.size() > 2) patterns.push_back(ep.substr(0, ep.size() - 2));
  } else {
    patterns.push_back(ep);
  }
  if (routers.size() == 0) Raisef("endpoint %s: registered with no router", ep);
  if (!api->cors_) api->cors_ = (*routers.begin())->Cors();
  api->tracing_ = (*routers.begin())->Traces();
  api->proxies_ = (*routers.begin())->Proxies();
  for (Router* router : routers)
    for (const std::string& p : patterns)
      router->Handle(
          p, [api](http::ResponseWriter& w, http::Request& r) { api->ServeHTTP(w, r); },
          api->BodyLimit(), api->immediate(),
          [api](const http::Request& head) { return api->JudgeHead(head); });
}

}  // namespace orvo::endpoint
