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

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "httpc/http_do.h"
#include "model/device.h"
#include "storage/db.h"

namespace orvo::telop {

// Where the device-management hub is and how this system logs in to it (configuration section
// `zamp`); an empty address means no hub, and then no command finds its scheduler.
struct ZampSettings {
  std::string addr, user, pass;
};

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

struct SchedulerAddr {
  std::string addr, ident;
};

// The hub that commands go through, with the hub token and the scheduler tokens it hands out,
// each fetched when missing or expired and kept until it expires. Safe for concurrent callers.
class Hub {
 public:
  // No reply of the hub or a scheduler may be larger than `reply_limit` bytes.
  explicit Hub(ZampSettings zamp = {}, uint64_t reply_limit = httpc::kReplyLimit)
      : zamp_(std::move(zamp)), reply_limit_(reply_limit) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The scheduler serving `network`: its base address "http://host:port" and its ident, both
  // empty when the hub address is not configured, the hub refuses the log-in or names none.
  SchedulerAddr getScheduerAddr(const std::string& network);

  // The scheduler token for `ident` from the cache, or from a fresh log-in at `addr` with the
  // hub token; empty when the scheduler gives none.
  std::string getA2sToken(const std::string& addr, const std::string& ident);

  uint64_t ReplyLimit() const { return reply_limit_; }

 private:
  // Logs in to the hub and keeps its token; nothing when no hub is configured.
  void login();

  const ZampSettings zamp_;
  const uint64_t reply_limit_;
  nToken hub_token_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<nToken>> scheduler_tokens_;  // by ident; guarded by mu_
};

// Registers /api/telop with `router` (GET and POST, both behind `guard`), reading devices from
// the server database `db` and sending commands through `hub`.
void RegisterTelop(endpoint::Router& router, const endpoint::GuardAction& guard, storage::DB db,
                   std::shared_ptr<Hub> hub);

}  // namespace orvo::telop
