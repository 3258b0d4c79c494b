#pragma once
// The replication endpoints, each behind the request guard:
//   GET  /api/orvo     heartbeat rows with updated >= since (inclusive), oldest first
//   POST /api/orvo     heartbeat rows of one gateway; replies the gateway's newest time stamp
//   GET  /api/network  visible networks with updated > since, in display order
//   POST /api/network  network names, stamped with this instance's time
//   GET  /api/params   statistics parameters with updated > since, oldest first
//   POST /api/params   statistics parameters, keeping the sender's time stamps
//   GET  /api/readings other readings of device days with updated >= since, oldest first
//   POST /api/readings other readings of one gateway; replies where its next batch starts
// GET takes since (default 0) and count (100~10000, default 1000) and answers null when no
// row matches. POST bodies are a bare JSON array (Content-Type application/octet-stream);
// a body that is not a list of the expected records stores nothing and fails the request.

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "storage/db.h"

namespace orvo::replication {

// Registers the four endpoints with `router`, each behind `guard`, on the server database
// `db`.
void RegisterReplication(endpoint::Router& router, const endpoint::GuardAction& guard,
                         storage::DB db);

}  // namespace orvo::replication
