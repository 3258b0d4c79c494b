#include "users/guard.h"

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

endpoint::ActionResult validate(const Guard& guard, endpoint::Args& args, http::Request& r) {
  if (passesOnNetwork(guard, r)) return std::move(args);
  std::string token = bearerToken(r);
  if (token.empty()) token = tokenOf(args);
  if (guard.Tokens().Verify(token)) return std::move(args);
  if (token.empty() && endpoint::IsTrustedRequest(guard.Trusted(), r, true)) {
    Logf("guard: refused %s %s from %s: host '%s' is not one of server.hosts", r.method, r.path,
         r.remote_addr, r.header.Get("Host"));
    return endpoint::Reply(421).WithFinalMesg(
        Sprintf("主机名'%s'不是本服务的名称（server.hosts）", r.header.Get("Host")));
  }
  TokenAnswer answer = guard.Ums().ValidateToken(token);
  if (answer.code != 200) return endpoint::Reply(401).WithFinalMesg(answer.mesg);
  args.SetContext("_user", std::move(*answer.user));
  return std::move(args);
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

Guard::Guard(NetRange trusted, endpoint::HostNames hosts, Token tokens, UMS ums)
    : state_(std::make_shared<const State>(
          State{std::move(trusted), std::move(hosts), std::move(tokens), std::move(ums)})) {}

endpoint::GuardAction Guard::Action() const {
  return endpoint::GuardAction(
      [guard = *this](endpoint::Args& args, http::ResponseWriter&, http::Request& r) {
        return validate(guard, args, r);
      },
      [guard = *this](const http::Request& head) { return judgeHead(guard, head); });
}

}  // namespace orvo::users
