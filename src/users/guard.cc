#include "users/guard.h"

#include "endpoint/security.h"
#include "users/token.h"
#include "users/ums.h"

namespace orvo::users {

namespace {

NetRange& trustedNetworks() {
  static NetRange trusted;  // written at start-up only, read afterwards
  return trusted;
}

// The token the request carries as argument "t" (cookie, query or form field, or header
// X-T), "" when none.
std::string tokenOf(const endpoint::Args& args) {
  if (args.Has("t")) return args.Get<std::string>("t");
  auto it = args.Extra().find("t");
  return it == args.Extra().end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

void SetTrustedNetworks(NetRange trusted) { trustedNetworks() = std::move(trusted); }

endpoint::ActionResult ValidateToken(endpoint::Args& args, http::ResponseWriter&,
                                     http::Request& r) {
  if (endpoint::IsTrustedRequest(trustedNetworks(), r, true)) return std::move(args);
  std::string token = tokenOf(args);
  if (TokenService().Verify(token)) return std::move(args);
  TokenAnswer answer = Ums().ValidateToken(token);
  if (answer.code != 200) return endpoint::Reply(401).WithFinalMesg(answer.mesg);
  args.SetContext("_user", std::move(*answer.user));
  return std::move(args);
}

}  // namespace orvo::users
