#pragma once
// The request guard: the first action of every protected method. A request passes when it
// comes from a trusted network (X-Forwarded-For consulted) under one of the service's own
// host names, carries a valid own token (`Authorization: Bearer`, else parameter or cookie
// "t"), or carries a token the user-management service accepts, in which case the user record
// (a `User`, users/ums.h) is put into the request context under "_user". A request from a trusted
// network that names the service otherwise and carries no token is answered 421; anything else that
// fails, 401 with the service's message.
//
// With role bindings (users/access.h) the guard then judges the route's rule against the caller's
// scope, leaves the scope and the caller's name for the endpoints (`ScopeOf`, `Audit`) and writes
// refused writes to the audit log. A request that passes on its network is judged by the token it
// brings, if any is good (the user-management service is asked only while bindings exist), and
// otherwise keeps every right.

#include <memory>

#include "core/netrange.h"
#include "endpoint/api.h"
#include "users/access.h"
#include "users/token.h"
#include "users/ums.h"

namespace orvo::users {

// The guard of one service, built ready by the entry point from the configuration: the
// networks whose requests pass without a token (`cidr`; loopback always passes), the names the
// service answers to (`server.hosts`), the service's own tokens and the user-management client.
// Copies share one state, which lives as long as any copy or action made from it; safe to use
// from any thread.
class Guard {
 public:
  // `access`: the bindings and the audit log; none: every caller who passes has every right and
  // nothing is audited.
  Guard(NetRange trusted, endpoint::HostNames hosts, Token tokens, UMS ums,
        std::shared_ptr<Access> access = nullptr);

  // The guard as an action (`endpoint::GuardAction`), the first action of every protected
  // method: from the head alone, a request passes on its network or a valid own token in the
  // head (Bearer, query, cookie, X-T); is undecided with another token; and is refused with
  // none, unless its body brings one.
  endpoint::GuardAction Action() const;

  const NetRange& Trusted() const { return state_->trusted; }
  const endpoint::HostNames& Hosts() const { return state_->hosts; }
  const Token& Tokens() const { return state_->tokens; }
  const UMS& Ums() const { return state_->ums; }
  const std::shared_ptr<Access>& Bindings() const { return state_->access; }

 private:
  struct State {
    NetRange trusted;
    endpoint::HostNames hosts;
    Token tokens;
    UMS ums;
    std::shared_ptr<Access> access;
  };
  std::shared_ptr<const State> state_;
};

// Who a request that `guard` let in comes from: the user-management login the guard found, else
// the payload (the phone number) of the service's own token it carries, as text; empty when it
// passed on its network without a token.
std::string CallerOf(const Guard& guard, const endpoint::Args& args, const http::Request& r);

}  // namespace orvo::users
