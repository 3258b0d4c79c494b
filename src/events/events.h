#pragma once
// The alarm-event log (orvo_events of the server database). Other systems post events with a
// source, level (0 normal, 1 warning, 2 error), type, title and detail; an event with the same
// source, title and detail as a stored one replaces it. Events expire by level: after one day
// (level 0), two days (1) or three days (2).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "endpoint/api.h"
#include "endpoint/reply.h"
#include "endpoint/router.h"
#include "storage/db.h"

namespace orvo::events {

struct Event {
  std::string source;
  int64_t level = 0;
  std::string type;  // "server", "device", "extern" or "other"
  std::string title;
  std::string detail;
  int64_t received = 0;  // milliseconds since the Unix epoch
};

// Stores `e` in place of any event with the same source, title and detail, in one transaction.
void persist(storage::Pool& db, const Event& e);

// Every stored event, newest first, as the list entries {"detail", "from", "icon", "level",
// "time", "title"}; an empty array when there are none.
endpoint::Json getEvents(storage::Operator& db);

// One expiry pass at `nowMs`: deletes the events older than their level's horizon and logs
// what it removed. Returns the number of deleted events.
int64_t clearExpiredEvents(storage::Operator& db, int64_t nowMs);

// Starts the background loop "event expiry" on the server database: a pass at once, then one
// every `every`; a failed pass is logged and retried after `every` too.
void startEventExpiry(Background& loops, storage::DB db,
                      std::chrono::milliseconds every = std::chrono::hours(1));

// Registers /api/event with `router`: GET open to everybody, POST behind `guard`; the events
// are kept in the server database `db`.
void RegisterEvents(endpoint::Router& router, const endpoint::GuardAction& guard, storage::DB db);

}  // namespace orvo::events
