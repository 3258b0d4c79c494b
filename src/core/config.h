#pragma once
// The process-wide configuration record, decoded from the YAML file named by -conf.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/netrange.h"
#include "core/task.h"
#include "logger/log_config.h"

namespace orvo {

// Pool limits of one database.
struct ConnCtrl {
  std::chrono::milliseconds life_time{0};
  int max_open = 0;
  int max_idle = 0;
  std::chrono::milliseconds idle_time{0};
};

// One entry of the `database` map: where and how to reach a MySQL database.
struct DSN {
  std::string host;  // default 127.0.0.1
  int port = 0;      // 0: 3306
  std::string user;  // default root, only for loopback hosts
  std::string pass;
  std::string name;
  std::map<std::string, std::string> args;
  std::optional<ConnCtrl> conn;
};

// One configured role.
struct orvoHandler {
  std::string type;                            // a1, a2 or svr, any letter case
  std::string db;                              // key of `database`
  std::map<std::string, std::string> remotes;  // peer name to address
};

struct ServerConfig {
  std::string db;              // key of `database` used by the API and the server-side tasks
  bool http = false;           // serve HTTP
  int max_connections = 4096;  // open HTTP connections; new ones beyond it are closed at once
};

struct ZampConfig {
  std::string addr, user, pass;
};

struct UmsConfig {
  std::string addr;
};

struct Config {
  ServerConfig server;
  std::map<std::string, DSN> database;
  ZampConfig zamp;
  std::string token_seed;
  std::string work_dir;
  std::string wx_token, wx_appid, wx_secret, wx_redirect, wx_template_id;
  // Where WeChat is reached: the API host, the web-authorisation host (each a host name,
  // optionally with ":port") and the scheme of both.
  std::string wx_api_host = "api.weixin.qq.com";
  std::string wx_auth_host = "open.weixin.qq.com";
  std::string wx_scheme = "https";
  std::vector<orvoHandler> handlers;
  std::vector<std::string> cidr;
  logger::LogConfig logging;
  uint16_t port = 3240;
  UmsConfig ums;
  // Cross-origin domains admitted when debug logging is off.
  std::vector<std::string> cors_domains = {"orvo.cn", "tessamo.com", "zentrocor.com"};
  // The largest reply body accepted from an outside service or a peer, in bytes.
  uint64_t reply_limit = 16 << 20;
  // Pauses and start delays of the background loops.
  LoopTiming loops;

  // Derived: trusted networks built from `cidr`.
  NetRange trusted;
};

// The process-wide record: written during start-up only, read afterwards.
Config& config();

// Decodes the first YAML document of `text` (defaults for absent keys; `port` 3240) and
// builds the trusted networks. Raises on malformed YAML, a value of the wrong type, a bad
// `cidr` entry and a file with no document at all ("EOF").
Config ParseConfig(std::string_view text);

// Reads and decodes the file; raises the open error when it cannot be read.
Config ReadConfigFile(const std::string& path);

// Parses a duration such as "180s", "2m30s", "1.5h" or "300ms"; a bare integer counts
// nanoseconds. Raises on anything else.
std::chrono::milliseconds ParseDuration(std::string_view text);

// `other` unchanged when empty or absolute, else joined to the directory of `confPath`
// and cleaned.
std::string absPath(const std::string& confPath, const std::string& other);

// Normalised base URL of a peer: port appended when the address has no colon, "http://"
// put in front unless present, trailing slashes removed.
std::string orvoUrl(std::string addr, uint16_t port);

// Lexical path cleaning: removes "." segments, resolves ".." against earlier segments and
// folds repeated slashes; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace orvo
