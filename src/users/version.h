#pragma once
// GET /api/version: the build's version text, open to everybody.

#include "endpoint/router.h"

namespace orvo::users {

// Registers /api/version with `router`.
void RegisterVersion(endpoint::Router& router);

}  // namespace orvo::users
