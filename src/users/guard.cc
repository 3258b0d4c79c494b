#include "users/guard.h"

#include <charconv>

#include "endpoint/security.h"
#include "users/token.h"
#include "users/ums.h"

namespace orvo::users {

namespace {

// Whether the request passes on its network alone: a trusted peer and forwarded-for chain,
// and the service named by one of its own names.
bool passesOnNetwork(const Guard& guard, const http::Request& r) {
  return endpoint::IsTrustedRequest(guard.Trusted(), r, true) &&
         endpoint::IsOwnHost(r, guard.Hosts());
}

// The token of an `Authorization: Bearer <token>` header, the form that HTTP clients such as
// Prometheus send and proxies keep out of their access logs; "" when none. It comes before
// the argument "t".
std::string bearerToken(const http::Request& r) {
  const std::string value = r.header.Get("Authorization");
  constexpr std::string_view kScheme = "bearer ";  // the scheme in any letter case
  if (value.size() <= kScheme.size() || http::Lower(value.substr(0, kScheme.size())) != kScheme)
    return {};
  return std::string(http::TrimSpace(std::string_view(value).substr(kScheme.size())));
}

// The token the request carries as argument "t" (cookie, query or form field, or header
// X-T), "" when none.
std::string tokenOf(const endpoint::Args& args) {
  if (args.Has("t")) return args.Get<std::string>("t");
  auto it = args.Extra().find("t");
  return it == args.Extra().end() || it->second.empty() ? "" : it->second.front();
}

// The token of the request's head, taken as `validate` takes it: a Bearer token, else as the
// arguments take "t" (a query field before the cookie before the header X-T); "" when none.
std::string headToken(const http::Request& head) {
  if (std::string bearer = bearerToken(head); !bearer.empty()) return bearer;
  for (const auto& [name, value] : http::ParseQueryFields(head.raw_query))
    if (endpoint::Key(name) == "t") return value;
  std::string cookie;
  bool has_cookie = false;
  for (const auto& [name, value] : head.Cookies())
    if (name == "t") cookie = value, has_cookie = true;
  if (has_cookie) return cookie;
  for (const auto& [name, value] : head.header.fields())
    if (endpoint::Key(name) == "x-t") return value;
  return {};
}

// The first value of argument `name` as the request brought it (path wildcards among them).
std::string argument(const endpoint::Args& args, const std::string& name) {
  auto it = args.Extra().find(endpoint::Key(name));
  return it == args.Extra().end() || it->second.empty() ? "" : it->second.front();
}

// Judges the rule of the request's route against the caller's `scope`: the refusal, or nothing
// when the request may go on. A refused write goes to the audit log.
std::optional<endpoint::Reply> judgeRule(Access& access, const Scope& scope, const std::string& who,
                                         const endpoint::Args& args, const http::Request& r) {
  using Subject = RouteRule::Subject;
  if (scope.Unrestricted()) return std::nullopt;
  const RouteRule* rule = RuleOf(r.method, r.pattern);
  if (!rule) {
    Logf("guard: refused %s %s to %s: the route has no access rule", r.method, r.pattern, who);
    return endpoint::Reply::Msg(403, "权限不足");
  }
  auto refuse = [&](endpoint::Reply reply, std::string network, std::string device) {
    if (!rule->audit.empty())
      access.Record({who, rule->audit, std::move(network), std::move(device), "",
                     Sprintf("refused %d", reply.Code)});
    return reply;
  };
  auto lacking = [&](std::string network, std::string device) {
    return refuse(endpoint::Reply::Msg(403, "权限不足：需要%s角色", NameOf(rule->right)),
                  std::move(network), std::move(device));
  };
  switch (rule->subject) {
    case Subject::kOpen:
    case Subject::kCaller:
      return std::nullopt;
    case Subject::kList:
      if (scope.MayAnywhere(rule->right)) return std::nullopt;
      return lacking("", "");
    case Subject::kEverywhere:
      if (scope.MayEverywhere(rule->right)) return std::nullopt;
      return lacking("", "");
    case Subject::kNetwork: {
      std::string name = argument(args, rule->param);
      // The download routes name their network with the file's extension.
      for (std::string_view ext : {".csv", ".json"})
        if (!scope.Sees(name) && name.ends_with(ext)) name.resize(name.size() - ext.size());
      if (!scope.Sees(name))
        return refuse(endpoint::Reply::Msg(404, "网络'%s'不存在", name), name, "");
      if (!scope.May(rule->right, name)) return lacking(name, "");
      return std::nullopt;
    }
    case Subject::kDevice: {
      const std::string text = argument(args, rule->param);
      int64_t id = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
      // What is no device id, or no device, the endpoint answers for as it always did.
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
      std::optional<std::string> network = access.NetworkOfDevice(id);
      if (!network) return std::nullopt;
      if (!scope.Sees(*network))
        return refuse(endpoint::Reply::Msg(404, "设备'%d'不存在", id), *network, text);
      if (!scope.May(rule->right, *network)) return lacking(*network, text);
      return std::nullopt;
    }
    case Subject::kSkavid: {
      const std::string skavid = argument(args, rule->param);
      const std::vector<std::string> networks = access.NetworksOfSkavid(skavid);
      if (std::none_of(networks.begin(), networks.end(),
                       [&](const std::string& n) { return scope.Sees(n); }))
        return refuse(endpoint::Reply::Msg(404, "设备'%s'不存在", skavid), "", skavid);
      // A listing holds for the SkavID in every network: each must allow it.
      for (const std::string& n : networks)
        if (!scope.May(rule->right, n)) return lacking(n, skavid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Lets in a request that the guard accepted from `who`; with bindings, judges its route's rule
// first. `trusted`: it passed on its network without a known caller, and keeps every right.
endpoint::ActionResult admit(const Guard& guard, std::string who, bool trusted,
                             endpoint::Args& args, const http::Request& r) {
  const std::shared_ptr<Access>& access = guard.Bindings();
  if (!access) return std::move(args);
  Scope scope = trusted || !access->Restricting() ? Scope::Everything() : access->ScopeFor(who);
  if (std::optional<endpoint::Reply> refusal = judgeRule(*access, scope, who, args, r))
    return std::move(*refusal);
  detail::SetAccessContext(args, access, std::move(who), std::move(scope));
  return std::move(args);
}

// The caller a token names for a request that passed on its network: the payload of an own
// token, else, with `ask`, the login the user-management service finds (then also in the
// context); "" when neither knows it or the service cannot be asked.
std::string tokenCaller(const Guard& guard, const std::string& token, bool ask,
                        endpoint::Args& args) {
  if (token.empty()) return {};
  if (TokenCheck check = guard.Tokens().Verify(token)) return std::to_string(check.payload);
  std::string who;
  if (!ask) return who;
  Catch([&] {
    TokenAnswer answer = guard.Ums().ValidateToken(token);
    if (answer.code != 200 || !answer.user) return;
    who = answer.user->Login;
    args.SetContext("_user", std::move(*answer.user));
  });
  return who;
}

endpoint::ActionResult validate(const Guard& guard, endpoint::Args& args, http::Request& r) {
  std::string token = bearerToken(r);
  if (token.empty()) token = tokenOf(args);
  if (passesOnNetwork(guard, r)) {
    if (!guard.Bindings()) return std::move(args);
    // A browser on a trusted network that brings a log-in is judged by its bindings; the
    // user-management service is asked only when there are bindings to judge by.
    std::string who = tokenCaller(guard, token, guard.Bindings()->Restricting(), args);
    if (who.empty()) return admit(guard, "trusted " + endpoint::ClientHost(r), true, args, r);
    return admit(guard, std::move(who), false, args, r);
  }
  if (TokenCheck check = guard.Tokens().Verify(token))
    return admit(guard, std::to_string(check.payload), false, args, r);
  if (token.empty() && endpoint::IsTrustedRequest(guard.Trusted(), r, true)) {
    Logf("guard: refused %s %s from %s: host '%s' is not one of server.hosts", r.method, r.path,
         r.remote_addr, r.header.Get("Host"));
    return endpoint::Reply(421).WithFinalMesg(
        Sprintf("主机名'%s'不是本服务的名称（server.hosts）", r.header.Get("Host")));
  }
  TokenAnswer answer = guard.Ums().ValidateToken(token);
  if (answer.code != 200) return endpoint::Reply(401).WithFinalMesg(answer.mesg);
  std::string who = answer.user->Login;
  args.SetContext("_user", std::move(*answer.user));
  return admit(guard, std::move(who), false, args, r);
}

endpoint::HeadVerdict judgeHead(const Guard& guard, const http::Request& head) {
  if (passesOnNetwork(guard, head)) return endpoint::HeadVerdict::kPasses;
  std::string token = headToken(head);
  if (token.empty()) return endpoint::HeadVerdict::kRefuses;
  return guard.Tokens().Verify(token) ? endpoint::HeadVerdict::kPasses
                                      : endpoint::HeadVerdict::kUndecided;
}

}  // namespace

std::string CallerOf(const Guard& guard, const endpoint::Args& args, const http::Request& r) {
  if (const User* user = args.GetContext<User>("_user")) return user->Login;
  std::string token = bearerToken(r);
  if (token.empty()) token = tokenOf(args);
  if (token.empty()) token = headToken(r);
  if (TokenCheck check = guard.Tokens().Verify(token)) return std::to_string(check.payload);
  return {};
}

Guard::Guard(NetRange trusted, endpoint::HostNames hosts, Token tokens, UMS ums,
             std::shared_ptr<Access> access)
    : state_(std::make_shared<const State>(State{std::move(trusted), std::move(hosts),
                                                 std::move(tokens), std::move(ums),
                                                 std::move(access)})) {}

endpoint::GuardAction Guard::Action() const {
  return endpoint::GuardAction(
      [guard = *this](endpoint::Args& args, http::ResponseWriter&, http::Request& r) {
        return validate(guard, args, r);
      },
      [guard = *this](const http::Request& head) { return judgeHead(guard, head); });
}

}  // namespace orvo::users
