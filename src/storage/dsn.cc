// Connection strings: a `DSN` as display text and as the options a connection is opened with.

#include <cctype>
#include <cstring>

#include "core/duration.h"
#include "storage/internal.h"

namespace orvo::storage {

namespace {

bool isLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// URL path-segment escaping: unreserved characters and $&+:=@ stay, the rest is %XX.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~$&+:=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string hostOf(const DSN& d) { return d.host.empty() ? "127.0.0.1" : d.host; }

unsigned portOf(const DSN& d) { return d.port == 0 ? 3306 : static_cast<unsigned>(d.port); }

// host:port, the host in brackets when it holds a colon.
std::string address(const std::string& host, unsigned port) {
  return Sprintf(host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d", host, port);
}

std::map<std::string, std::string> effectiveArgs(const DSN& d) {
  std::map<std::string, std::string> args = d.args;
  args.try_emplace("loc", "Local");
  args.try_emplace("parseTime", "true");
  return args;
}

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
  return static_cast<unsigned>((d.count() + 999) / 1000);
}
}  // namespace

std::string DSNString(const DSN& d) {
  if (d.user.empty() && !isLoopback(hostOf(d))) Raise("invalid DSN: missing 'user'");
  std::string user = d.user.empty() ? "root" : d.user;
  if (!d.pass.empty()) user += ":***";
  std::string s = Sprintf("%s@tcp(%s)/%s", user, address(hostOf(d), portOf(d)), d.name);
  char sep = '?';
  for (const auto& [k, v] : effectiveArgs(d)) {
    s += sep + k + "=" + pathEscape(v);
    sep = '&';
  }
  return s;
}

std::unique_ptr<Pool::Options> decodeOptions(const DSN& d) {
  DSNString(d);  // validates
  auto o = std::make_unique<Pool::Options>();
  o->host = hostOf(d);
  o->port = portOf(d);
  o->user = d.user.empty() ? "root" : d.user;
  o->pass = d.pass;
  o->name = d.name;
  o->addr = address(o->host, o->port);
  for (const auto& [k, v] : effectiveArgs(d)) {
    if (k == "parseTime") {
      o->parse_time = parseBool(k, v);
    } else if (k == "loc") {
      Assert(v == "Local" || v == "UTC" || v.empty(),
             "invalid DSN: loc %q is not supported (Local or UTC)", v);
      o->utc = v != "Local";
    } else if (k == "charset") {
      o->charset = v.substr(0, v.find(','));
    } else if (k == "timeout") {
      o->connect_timeout = timeoutSeconds(k, v);
    } else if (k == "readTimeout") {
      o->read_timeout = timeoutSeconds(k, v);
    } else if (k == "writeTimeout") {
      o->write_timeout = timeoutSeconds(k, v);
    } else {
      Logf("[rowd] DSN parameter %q of database %q is not supported and is ignored", k, d.name);
    }
  }
  return o;
}

}  // namespace orvo::storage
