#pragma once
// The daily rows of a database with their device identity, for comparing copies row for row.

#include <vector>

#include "storage/db.h"

namespace orvo::testing {

// Every orvo_heartbeats row joined with its device (network, skavid, type, usersn, parent,
// date, updated, props; the gateway left out), ordered by type, device and day.
std::vector<storage::Record> DailyRows(storage::Pool& db);

}  // namespace orvo::testing
