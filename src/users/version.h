#pragma once
// GET /api/version: the build's version text, open to everybody.

#include "endpoint/router.h"

namespace orvo::users {

// Registers /api/version with `router` (the process-wide router by default).
void RegisterVersion(endpoint::Router& router = endpoint::DefaultRouter());

}  // namespace orvo::users
