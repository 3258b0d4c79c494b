#pragma once
// Start-up of the orvo process: the command line, the configuration and the roles.

#include <string>
#include <vector>

#include "app/config.h"

namespace orvo::app {

// Reads the configuration file, checks it, starts logging, hands every module its settings,
// opens every database with its schema and starts every configured role; returns the record,
// kept for the rest of the process. Raises on any failure; a bad configuration is found
// before any database is touched.
const Config& loadConfig(const std::string& path);

// Everything about `c` that can be judged from the file alone, checked before any database is
// opened: every role's type and database, and the token seed when the HTTP service runs.
// Raises the first problem.
void CheckConfig(const Config& c);

// Starts the background work of one role; raises "invalid handler type '%s'" for a type
// other than a1, a2 and svr.
void Start(orvoHandler handler, const Config& c);

// The whole program: returns the process's exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace orvo::app
