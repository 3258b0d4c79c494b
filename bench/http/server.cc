// Serves the process-wide router with /api/version on the given port, exactly as the
// service does with its HTTP server on; for bench/http/run.

#include "server/server.h"

#include <cstdlib>
#include <iostream>

#include "core/failure.h"
#include "endpoint/router.h"
#include "users/version.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_http_server PORT\n";
    return 2;
  }
  auto err = orvo::Catch([&] {
    orvo::users::RegisterVersion(orvo::endpoint::DefaultRouter());
    orvo::server::Serve(static_cast<uint16_t>(std::atoi(argv[1])),
                        orvo::endpoint::DefaultRouter().AsHandler());
  });
  return err ? 1 : 0;
}
