#pragma once
// The combined configuration record, decoded from the YAML file named by -conf. Start-up
// hands each module its own section.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "core/netrange.h"
#include "core/task.h"
#include "forecast/fit.h"
#include "geo/map.h"
#include "httpc/http_do.h"
#include "logger/log_config.h"
#include "storage/db.h"
#include "telop/telop.h"
#include "users/access.h"
#include "visits/visits.h"
#include "wechat/wechat.h"

namespace orvo::app {

// One configured role.
struct orvoHandler {
  std::string type;                            // a1, a2 or svr, any letter case
  std::string db;                              // key of `database`
  std::map<std::string, std::string> remotes;  // peer name to address
};

// This machine's host name (gethostname) and "localhost": the names the service answers to
// unless `server.hosts` says otherwise.
std::vector<std::string> DefaultHosts();

struct ServerConfig {
  std::string db;              // key of `database` used by the API and the server-side tasks
  bool http = false;           // serve HTTP
  int max_connections = 4096;  // open HTTP connections; new ones beyond it are closed at once
  // Names the service answers to, lower case: a request without a token whose Host is
  // another name (not an IP literal, not localhost) is refused, which keeps pages that
  // rebind their own name to this address out.
  std::vector<std::string> hosts = DefaultHosts();
  int client_connections = 64;  // open HTTP connections per client address
  int exports = 4;              // CSV exports running at once
};

struct UmsConfig {
  std::string addr;
};

struct Config {
  ServerConfig server;
  std::map<std::string, storage::DSN> database;
  telop::ZampSettings zamp;
  std::string token_seed;
  std::string work_dir;
  wechat::Settings wx;  // the `wx_*` keys
  std::vector<orvoHandler> handlers;
  std::vector<std::string> cidr;
  logger::LogConfig logging;
  uint16_t port = 3240;
  UmsConfig ums;
  // Cross-origin domains admitted when debug logging is off.
  std::vector<std::string> cors_domains = {"orvo.cn", "tessamo.com", "zentrocor.com"};
  // The largest reply body accepted from an outside service or a peer, in bytes.
  uint64_t reply_limit = httpc::kReplyLimit;
  // Pauses and start delays of the background loops.
  LoopTiming loops;
  // Thresholds of the battery and card forecasts and of the camera anomaly rules.
  forecast::Settings forecast;
  // The `visits` section: when a device counts as not visited for long on the trip list.
  visits::Settings visits;
  // The map page: its tiles (none: a plain background) and the datum it draws in.
  geo::Settings map;

  // The `alerts` section: the alert task, its timing and channels (enabled when present).
  alerts::Settings alerts;

  // The `access` section: whether a user without a role binding is refused, how long the kept
  // bindings stay before they are read again.
  users::AccessSettings access;

  // Derived: trusted networks built from `cidr`.
  NetRange trusted;
};

// Decodes the first YAML document of `text` (defaults for absent keys; `port` 3240) and
// builds the trusted networks. Raises on malformed YAML, a value of the wrong type, a bad
// `cidr` entry, a file with no document at all ("EOF"), and, naming the key, on values that
// would break the service: a count below 1, a pause of the loops that is not positive, a
// database entry that cannot be connected to (a bad port, a negative timeout), a host name
// that is none, a `token_seed` that is the documented example or too easy to guess (whether
// one is needed at all is the start-up check's to judge). Keys it does not know are passed
// over. `keys`, when given, receives the path of every key looked up, such as "server.db",
// "database.*.conn.max_open" or "handlers[].remotes.*" ("*": a name of the user's choosing,
// "[]": any list item); a key of a section the file leaves out is not looked up.
Config ParseConfig(std::string_view text, std::set<std::string>* keys = nullptr);

// Reads and decodes the file; raises the open error when it cannot be read.
Config ReadConfigFile(const std::string& path);

}  // namespace orvo::app
