#pragma once
// Administration of who may see and do what (users/access.h holds the bindings and the rules):
//
//   GET    /api/access/me        the caller's name and bindings, for the pages to show what
//                                they may do
//   GET    /api/access/bindings  every binding
//   POST   /api/access/bindings  binds `user` to `network` ("*": all) as `role`, or changes the
//                                role of that binding
//   DELETE /api/access/bindings  removes the binding `id`
//   GET    /api/access/routes    every route of the router with its rules
//   GET    /api/audit            the audit log, newest first, filtered by `who`, `what`,
//                                `network`, `device`, `from` and `to` (YYYY-MM-DD or ms); with
//                                `format=csv` as a CSV download
//
// Every method starts with the guard; its rule (users/rules.cc) admits administrators of every
// network, and trusted callers without a token, to all but the first. Binding changes are
// written to the audit log and apply to this instance's next request.

#include <memory>

#include "endpoint/router.h"
#include "users/access.h"
#include "users/guard.h"

namespace orvo::access {

// Registers the endpoints above with `router`, which the routes endpoint lists; `guard` must
// keep the bindings (`Guard::Bindings`), else this raises.
void RegisterAccess(endpoint::Router& router, const users::Guard& guard);

}  // namespace orvo::access
