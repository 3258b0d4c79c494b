#pragma once
// The request guard: the first action of every protected method. A request passes when it
// comes from a trusted network (X-Forwarded-For consulted) under one of the service's own
// host names, carries a valid own token (`Authorization: Bearer`, else parameter or cookie
// "t"), or carries a token the user-management service accepts, in which case the user record
// (a `User`, users/ums.h) is put into the request context under "_user". A request from a trusted network that names the
// service otherwise and carries no token is answered 421; anything else that fails, 401 with
// the service's message.

#include "core/netrange.h"
#include "endpoint/api.h"

namespace orvo::users {

// Sets the networks whose requests pass without a token (the configured `cidr`); loopback is
// always among them, and until this is called it is the only one. Called at start-up before
// any request is served.
void SetTrustedNetworks(NetRange trusted);

// The guard as an action (`endpoint::GuardAction`): from the head alone, a request passes on
// its network or a valid own token in the head (Bearer, query, cookie, X-T); is undecided
// with another token; and is refused with none, unless its body brings one.
extern const endpoint::GuardAction ValidateToken;

}  // namespace orvo::users
