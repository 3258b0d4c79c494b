#pragma once
// The request guard for tests of endpoint modules, built as the entry point builds it: the
// requests of loopback pass without a token (test clients and servers run there), other
// requests need a token of `guard.Tokens()` or one that `ums` accepts.
//
//   const users::Guard guard = orvo::testing::TestGuard();
//   RegisterEvents(server_.router(), guard.Action(), db_->pool());
//   server_.Get("/api/events", {"X-Forwarded-For: 203.0.113.9", "X-T: " +
//                               guard.Tokens().New(1, now + 1h)});

#include "users/guard.h"

namespace orvo::testing {

// No host name but the always-accepted ones; the token key drawn at random.
users::Guard TestGuard(users::UMS ums = {});

}  // namespace orvo::testing
