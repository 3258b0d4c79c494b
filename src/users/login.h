#pragma once
// The open log-in endpoints that the log-in page calls; each relays to the user-management
// service (`ums`):
//   GET  /api/login/spec  the log-in methods and their fields
//   POST /api/um/otp      sends an SMS code to the parameter "mobile"
//   POST /api/login       logs in with whatever fields the chosen method has; on success the
//                         cookie "t" holds the user's UMS token and the user is the data

#include "endpoint/router.h"
#include "users/ums.h"

namespace orvo::users {

// Registers the three endpoints with `router`, relaying to `ums`.
void RegisterLogin(endpoint::Router& router, UMS ums);

}  // namespace orvo::users
