#pragma once
// Start-up of the orvo process: the command line, the configuration and the roles.
//
// The composition of the whole service is `run` in app.cc: it reads the configuration, builds
// the services ready from it (the router with its cross-origin policy, the database pools, the
// guard from the trusted networks, host names, token key and user-management client, the WeChat
// account, the hub) and hands them to each module's `Register*` and `start*` as objects.

#include <string>
#include <vector>

#include "app/config.h"

namespace orvo::app {

// Everything about `c` that can be judged from the file alone, checked before any database is
// opened: every role's type and database, and the token seed when the HTTP service runs.
// Raises the first problem.
void CheckConfig(const Config& c);

// The whole program: returns the process's exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace orvo::app
