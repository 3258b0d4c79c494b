#pragma once
// Remote commands to second-generation base stations. /api/telop lists the commands a device
// offers (GET) and runs one (POST). A command goes through the device-management hub
// (configuration section `zamp`), which names the scheduler serving the device's network, to
// that scheduler, which relays it to the device. Hub and scheduler tokens are cached until
// their expiry; both caches are safe for concurrent requests.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/router.h"
#include "model/device.h"
#include "storage/db.h"

namespace orvo::telop {

// Where the device-management hub is and how this system logs in to it (configuration section
// `zamp`); an empty address means no hub, and then no command finds its scheduler.
struct ZampSettings {
  std::string addr, user, pass;
};

// Sets the hub that commands go through and forgets the hub token and every scheduler token
// of the previous one. Called at start-up before any request is served (tests call it
// between requests); until then there is no hub.
void SetZamp(ZampSettings zamp);

// A token with its expiry (milliseconds since the Unix epoch); token and expiry change
// together.
class nToken {
 public:
  // Whether the token is set and not yet expired.
  bool Verify() const;
  void Set(std::string token, int64_t expire);
  std::string Token() const;

 private:
  mutable std::mutex mu_;
  std::string token_;   // guarded by mu_
  int64_t expire_ = 0;  // guarded by mu_
};

// One command a device offers, as GET /api/telop lists it.
struct commandArgs {
  std::string name, label;
};
struct command {
  std::string Label, Name;
  std::vector<commandArgs> Args;
};

// The command set of the device's category; raises the 406 reply "未知的设备类型" for any
// category without one.
std::vector<command> getCommands(const model::device& d);

// The scheduler serving `network`: its base address "http://host:port" and its ident, both
// empty when the hub address is not configured, the hub refuses the log-in or names none.
struct SchedulerAddr {
  std::string addr, ident;
};
SchedulerAddr getScheduerAddr(const std::string& network);

// The scheduler token for `ident` from the cache, or from a fresh log-in at `addr` with the
// hub token; empty when the scheduler gives none.
std::string getA2sToken(const std::string& addr, const std::string& ident);

// Registers /api/telop with `router` (GET and POST, both behind the request guard). Each
// request takes the server database from `db`; without one the request fails.
void RegisterTelop(endpoint::Router& router, storage::DBSource db);

}  // namespace orvo::telop
