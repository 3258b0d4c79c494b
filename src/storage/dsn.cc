// Connection strings: a `DSN` as display text and as the options a connection is opened with.

#include <cctype>
#include <cstring>

#include "core/duration.h"
#include "storage/internal.h"

namespace orvo::storage {

namespace {

// Compares the spelling only, without resolving names. `DSNString` passes hosts with the brackets
// already removed, so the IPv6 form here is bare.
bool isLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// URL path-segment escaping: unreserved characters and $&+:=@ stay, the rest is %XX.
std::string pathEscape(std::string_view s) {
  std::string out;
  // Reading bytes as unsigned keeps `isalnum` defined for non-ASCII input and makes each escape
  // two digits: a slash becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~$&+:=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

// host:port, the host in brackets when it holds a colon.
std::string address(const std::string& host, unsigned port) {
  return Sprintf(host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d", host, port);
}

Pool::Options::Node node(std::string host, unsigned port) {
  // Built before `host` is moved from in the return below.
  std::string addr = address(host, port);
  return {std::move(host), port, std::move(addr)};
}

// One entry of `hosts`: "host", "host:port" or "[v6 address]:port".
Pool::Options::Node parseNode(std::string_view entry) {
  std::string_view host = entry, port;
  bool has_port = false;
  // For "[::1]:3307", `close` is 4, `host` becomes "::1" and `rest` is ":3307". With nothing after
  // the bracket the default port applies.
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    Assert(close != std::string_view::npos, "invalid DSN: hosts entry %q lacks ']'", entry);
    host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    Assert(rest.empty() || rest.starts_with(':'), "invalid DSN: hosts entry %q", entry);
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
  } else if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    // First and last colon must coincide. In a bare "::1" they are at 0 and 1, so it is refused
    // rather than split into a host and a port.
    Assert(entry.find(':') == colon, "invalid DSN: hosts entry %q: put an IPv6 address in []",
           entry);
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    has_port = true;
  }
  Assert(!host.empty(), "invalid DSN: hosts entry %q names no host", entry);
  unsigned p = 3306;
  if (has_port) {
    // A colon promises a port: "db1:" is a typing slip, not a request for the default.
    p = 0;
    for (char c : port) {
      // Testing `p` before it grows keeps it at 655359 or less, so a long digit string cannot wrap
      // around into a valid port. "70000" leaves the loop as 70000 and is refused by the check
      // below, as is an empty port, which stays 0.
      Assert(c >= '0' && c <= '9' && p <= 65535, "invalid DSN: hosts entry %q: bad port", entry);
      p = p * 10 + static_cast<unsigned>(c - '0');
    }
    Assert(p >= 1 && p <= 65535, "invalid DSN: hosts entry %q: bad port", entry);
  }
  return node(std::string(host), p);
}

std::vector<Pool::Options::Node> nodesOf(const DSN& d) {
  // Checked ahead of the cast to unsigned, which would turn a negative port into a huge one.
  Assert(d.port >= 0 && d.port <= 65535, "invalid DSN: port %d is not a port number", d.port);
  if (d.hosts.empty()) {
    return {node(d.host.empty() ? "127.0.0.1" : d.host,
                 d.port == 0 ? 3306 : static_cast<unsigned>(d.port))};
  }
  // An empty `host` and a zero `port` count as not given.
  Assert(d.host.empty() && d.port == 0,
         "invalid DSN: give either 'host' and 'port' or 'hosts', not both");
  std::vector<Pool::Options::Node> out;
  for (const std::string& h : d.hosts) out.push_back(parseNode(h));
  return out;
}

std::map<std::string, std::string> effectiveArgs(const DSN& d) {
  std::map<std::string, std::string> args = d.args;
  // `try_emplace` leaves a value the caller set untouched, even an empty one. The work is done on
  // a copy, so `d` keeps its own args.
  args.try_emplace("loc", "Local");
  args.try_emplace("parseTime", "true");
  return args;
}

// Accepts exactly these spellings; anything else, such as "yes" or an empty value, raises.
bool parseBool(std::string_view key, std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  Raisef("invalid DSN: %s: invalid bool value %q", key, v);
}

unsigned timeoutSeconds(std::string_view key, std::string_view v) {
  std::chrono::milliseconds d;
  try {
    d = ParseDuration(v);
  } catch (const std::exception& e) {
    Raisef("invalid DSN: %s: %s", key, e.what());
  }
  if (d.count() < 0) Raisef("invalid DSN: %s must not be negative (0: no limit)", key);
  // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2. Rounding down would turn 500 ms
  // into 0, which means no limit.
  return static_cast<unsigned>((d.count() + 999) / 1000);
}

bool isTimeout(std::string_view key) {
  return key == "timeout" || key == "readTimeout" || key == "writeTimeout";
}
}  // namespace

std::string DSNString(const DSN& d) {
  const std::vector<Pool::Options::Node> nodes = nodesOf(d);
  std::string addrs;
  for (const Pool::Options::Node& n : nodes) {
    // Tested for each node, so a single non-loopback entry in `hosts` makes `user` mandatory.
    if (d.user.empty() && !isLoopback(n.host)) Raise("invalid DSN: missing 'user'");
    addrs += (addrs.empty() ? "" : ",") + n.addr;
  }
  std::string user = d.user.empty() ? "root" : d.user;
  // The mask shows that a password is set without putting it in the text.
  if (!d.pass.empty()) user += ":***";
  std::string s = Sprintf("%s@tcp(%s)/%s", user, addrs, d.name);
  char sep = '?';
  for (const auto& [k, v] : effectiveArgs(d)) {
    if (isTimeout(k)) timeoutSeconds(k, v);  // refused here too, before anything is opened
    // The map iterates in key order, so equal settings give the same text whatever order they were
    // added in.
    s += sep + k + "=" + pathEscape(v);
    sep = '&';
  }
  return s;
}

std::unique_ptr<Pool::Options> decodeOptions(const DSN& d) {
  // Called for its exceptions; the text is dropped. The values of `parseTime` and `loc` are not
  // checked there, only in the loop below.
  DSNString(d);  // validates
  auto o = std::make_unique<Pool::Options>();
  o->nodes = nodesOf(d);
  o->user = d.user.empty() ? "root" : d.user;
  o->pass = d.pass;
  o->name = d.name;
  for (const auto& [k, v] : effectiveArgs(d)) {
    if (k == "parseTime") {
      o->parse_time = parseBool(k, v);
    } else if (k == "loc") {
      Assert(v == "Local" || v == "UTC" || v.empty(),
             "invalid DSN: loc %q is not supported (Local or UTC)", v);
      // An empty `loc` selects UTC, while an absent one was filled in as Local by `effectiveArgs`.
      o->utc = v != "Local";
    } else if (k == "charset") {
      // Keeps the first of a comma-separated list: "utf8mb4,utf8" gives "utf8mb4". Without a
      // comma, `find` returns npos and the whole value is kept.
      o->charset = v.substr(0, v.find(','));
    } else if (k == "timeout") {
      o->connect_timeout = timeoutSeconds(k, v);
    } else if (k == "readTimeout") {
      o->read_timeout = timeoutSeconds(k, v);
    } else if (k == "writeTimeout") {
      o->write_timeout = timeoutSeconds(k, v);
    } else {
      // An unknown key is logged, not refused, so a misspelled option still yields usable options.
      Logf("[rowd] DSN parameter %q of database %q is not supported and is ignored", k, d.name);
    }
  }
  return o;
}

}  // namespace orvo::storage
