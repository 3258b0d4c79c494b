#pragma once
// Start-up of the orvo process: the command line, the configuration and the roles.

#include <string>
#include <vector>

#include "core/config.h"

namespace orvo::app {

// Reads the configuration file into config(), checks it, starts logging, opens every
// database with its schema and starts every configured role. Raises on any failure; a bad
// configuration is found before any database is touched.
void loadConfig(const std::string& path);

// Starts the background work of one role; raises "invalid handler type '%s'" for a type
// other than a1, a2 and svr.
void Start(orvoHandler handler);

// The whole program: returns the process's exit status.
int Main(const std::vector<std::string>& argv);

}  // namespace orvo::app
