#pragma once
// The request guard: the first action of every protected method. A request passes when it
// comes from a trusted network (X-Forwarded-For consulted), carries a valid own token
// (parameter or cookie "t"), or carries a token the user-management service accepts, in
// which case the user record (a `User`, users/ums.h) is put into the request context under
// "_user". Anything else ends the request with 401 and the service's message.

#include "core/netrange.h"
#include "endpoint/api.h"

namespace orvo::users {

// Sets the networks whose requests pass without a token (the configured `cidr`); loopback is
// always among them, and until this is called it is the only one. Called at start-up before
// any request is served.
void SetTrustedNetworks(NetRange trusted);

endpoint::ActionResult ValidateToken(endpoint::Args& args, http::ResponseWriter& w,
                                     http::Request& r);

}  // namespace orvo::users
