/*
 * Builds a guard from default-constructed settings and the caller's `ums`.
 */
#include "testing/guard/test_guard.h"

namespace orvo::testing {

users::Guard TestGuard(users::UMS ums) {
  return users::Guard(NetRange(), endpoint::HostNames(), users::Token(), std::move(ums));
}

}  // namespace orvo::testing
