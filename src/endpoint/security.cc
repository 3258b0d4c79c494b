#include "endpoint/security.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace orvo::endpoint {

std::optional<std::string> SplitHost(std::string_view addr) {
  if (addr.starts_with("[")) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  // A second colon means an unbracketed IPv6 address, where host and port cannot be told apart.
  // The port text itself is not checked.
  if (colon == std::string_view::npos || addr.substr(0, colon).find(':') != std::string_view::npos)
    return std::nullopt;
  return std::string(addr.substr(0, colon));
}

bool IsForwardedForOutsider(const NetRange& trusted, const http::Request& r) {
  auto host = SplitHost(r.remote_addr);
  return host && trusted.Contains(std::string_view(*host)) && r.header.Has("X-Forwarded-For") &&
         !IsTrustedRequest(trusted, r, true);
}

HostNames::HostNames(std::vector<std::string> names) : names_(std::move(names)) {
  for (std::string& name : names_) name = http::Lower(http::TrimSpace(name));
}

bool IsOwnHost(const http::Request& r, const HostNames& own) {
  const std::string field = r.header.Get("Host");
  std::string_view host = http::TrimSpace(field);
  std::string_view name = host;
  if (host.starts_with('[')) {  // an IPv6 literal, with or without a port
    size_t close = host.find(']');
    return close != std::string_view::npos && ParseIp(host.substr(1, close - 1)).has_value();
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) name = host.substr(0, colon);
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (ParseIp(name)) return true;
  std::string lower = http::Lower(name);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  const auto& names = own.names();
  return std::find(names.begin(), names.end(), lower) != names.end();
}

bool IsTrustedRequest(const NetRange& trusted, const http::Request& r, bool use_forwarded_for) {
  auto host = SplitHost(r.remote_addr);
  if (!host || !trusted.Contains(std::string_view(*host))) return false;
  if (!use_forwarded_for) return true;
  // Every entry of every line is judged, so a proxy that appends its own line after the
  // client's cannot be passed by a blank first line, and an entry that is blank or not an
  // address fails the request: a header that is present but blank fails too.
  for (const std::string& line : r.header.Values("X-Forwarded-For")) {
    std::string_view rest = line;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view entry = http::TrimSpace(rest.substr(0, comma));
      if (entry.empty() || !trusted.Contains(entry)) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

std::string ClientHost(const http::Request& r) {
  // A peer that cannot be split is used whole, so callers still get a key for their limits.
  std::string host = SplitHost(r.remote_addr).value_or(r.remote_addr);
  auto peer = ParseIp(host);
  if (!peer || !NetRange().Contains(*peer)) return host;
  // A proxy on this machine names the client as the last entry it appended.
  std::vector<std::string> lines = r.header.Values("X-Forwarded-For");
  // Only the last entry of each line is looked at, from the last line backwards. A blank one moves
  // on to the line before; one that is neither blank nor an address ends the search, and the
  // peer's host is returned.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view entry = *line;
    if (size_t comma = entry.rfind(','); comma != std::string_view::npos)
      entry.remove_prefix(comma + 1);
    entry = http::TrimSpace(entry);
    if (ParseIp(entry)) return std::string(entry);
    if (!entry.empty()) break;
  }
  return host;
}

bool IsTLS(const http::Request& r, bool proxy_headers) {
  if (r.tls) return true;
  if (!proxy_headers) return false;
  // The first header present decides alone: "X-Forwarded-Proto: http" gives false even beside
  // "Front-End-Https: on".
  if (r.header.Has("X-Forwarded-Proto")) return r.header.Get("X-Forwarded-Proto") == "https";
  if (r.header.Has("X-Forwarded-Scheme")) return r.header.Get("X-Forwarded-Scheme") == "https";
  return r.header.Get("Front-End-Https") == "on";
}

namespace {

// Where a page or a request was sent: scheme (lower case; "" where it is not known), host
// (lower case, an IPv6 literal in its brackets) and port (0 where none was given).
struct Address {
  std::string scheme, host;
  int port = 0;
};

int defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

// "host", "host:port", "[v6]" or "[v6]:port", as Host and X-Forwarded-Host carry it; nothing
// when it is blank, holds a list or anything but one host and a port of 1 to 65535.
std::optional<Address> parseAuthority(std::string_view text) {
  text = http::TrimSpace(text);
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || !ParseIp(text.substr(1, close - 1))) return std::nullopt;
    host = text.substr(0, close + 1);
    port = text.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else {
    if (size_t colon = text.find(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon);
    }
    auto nameChar = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    };
    if (host.empty() || !std::all_of(host.begin(), host.end(), nameChar)) return std::nullopt;
  }
  Address a;
  a.host = http::Lower(host);
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    a.port = std::stoi(std::string(port));
    if (a.port < 1 || a.port > 65535) return std::nullopt;
  }
  return a;
}

// An origin URL, "scheme://host[:port]" as browsers send it in Origin; user information and
// anything after the authority are passed over. Nothing for "null" or any other text.
std::optional<Address> parseOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  std::string scheme = http::Lower(url.substr(0, sep));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  auto a = parseAuthority(authority);
  if (!a) return std::nullopt;
  a->scheme = std::move(scheme);
  return a;
}

// Whether `origin` is the address `own`: same host, same scheme where `own` knows it, and the
// same port, a missing port being the default of the scheme.
bool sameAddress(const Address& origin, const Address& own) {
  if (origin.host != own.host || (!own.scheme.empty() && own.scheme != origin.scheme)) return false;
  int port = origin.port ? origin.port : defaultPort(origin.scheme);
  int own_port = own.port ? own.port : defaultPort(own.scheme.empty() ? origin.scheme : own.scheme);
  return port != 0 && port == own_port;
}

// The one value of header `name`, nothing when it is missing or sent more than once.
std::optional<std::string> single(const http::Request& r, std::string_view name) {
  std::vector<std::string> values = r.header.Values(name);
  if (values.size() != 1) return std::nullopt;
  return std::move(values.front());
}

// The address a trusted proxy says the client sent the request to: X-Forwarded-Host, with
// X-Forwarded-Proto when the proxy sends it. Nothing from any other peer, nor when either
// header is sent twice, holds a list or is not well-formed: then the proxy names nothing.
std::optional<Address> forwardedAddress(const http::Request& r, const NetRange& proxies) {
  if (!r.header.Has("X-Forwarded-Host")) return std::nullopt;
  auto peer = SplitHost(r.remote_addr);
  if (!peer || !proxies.Contains(std::string_view(*peer))) return std::nullopt;
  auto host = single(r, "X-Forwarded-Host");
  auto a = host ? parseAuthority(*host) : std::nullopt;
  if (!a) return std::nullopt;
  if (r.header.Has("X-Forwarded-Proto")) {
    auto proto = single(r, "X-Forwarded-Proto");
    if (!proto || (*proto != "http" && *proto != "https")) return std::nullopt;
    a->scheme = *proto;
  }
  return a;
}

}  // namespace

void CorsPolicy::operator()(http::ResponseWriter& w, const http::Request& r) const {
  std::string origin = r.header.Get("Origin");
  if (origin.empty() || !Admits(origin)) return;
  http::Headers& h = w.Header();
  // The origin is echoed instead of "*" because browsers refuse "*" on requests with credentials.
  // Vary keeps a cache from serving one origin's answer to another.
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  h.Set("Access-Control-Allow-Headers", allow_headers_);
  h.Set("Vary", "Origin");
  if (r.method == "OPTIONS") w.WriteHeader(204);
}

CorsPolicy SameOrigin(std::vector<std::string> domains) {
  auto list = std::make_shared<std::vector<std::string>>();
  for (const std::string& d : domains)
    if (std::string_view t = http::TrimSpace(d); !t.empty()) list->push_back(http::Lower(t));
  auto admits = [list](std::string_view origin) {
    auto from_origin = parseOrigin(origin);
    if (!from_origin) return false;
    std::string_view host = from_origin->host;
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);  // an IPv6 literal
    // Every suffix at a label boundary: a.b.c, b.c, c.
    for (size_t from = 0;;) {
      std::string_view suffix = host.substr(from);
      if (std::find(list->begin(), list->end(), suffix) != list->end()) return true;
      size_t dot = host.find('.', from);
      if (dot == std::string_view::npos) return false;
      from = dot + 1;
    }
  };
  return CorsPolicy(admits, "Content-Type, Authorization");
}

CorsPolicy AllowAll() {
  return CorsPolicy([](std::string_view) { return true; },
                    "Content-Type, Authorization, X-CSRF-Token");
}

bool IsCrossSiteWrite(const http::Request& r, const CorsPolicy& cors, const NetRange& proxies) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  if (!r.header.Has("Origin")) return http::Lower(r.header.Get("Sec-Fetch-Site")) == "cross-site";
  std::string origin = r.header.Get("Origin");
  if (cors.Admits(origin)) return false;
  auto from = parseOrigin(origin);
  if (!from) return true;
  // The service's own pages: the address the request was sent to, as its Host names it (any
  // scheme: a proxy in front may end TLS without saying so) or as a trusted proxy forwards it.
  if (auto host = parseAuthority(r.header.Get("Host")); host && sameAddress(*from, *host))
    return false;
  auto forwarded = forwardedAddress(r, proxies);
  return !(forwarded && sameAddress(*from, *forwarded));
}

std::string Cookie::String() const {
  // An empty result means "no cookie"; SetCookie then adds no header.
  if (name.empty() || !std::all_of(name.begin(), name.end(), http::IsTokenChar)) return {};
  auto keep = [](std::string_view s, auto ok) {
    std::string out;
    for (char c : s)
      if (ok(static_cast<unsigned char>(c))) out += c;
    return out;
  };
  std::string v = keep(value, http::IsCookieValueChar);
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  std::string out = name + "=" + v;
  // Dropping ";" and control characters keeps a path or domain from starting another attribute or
  // header line.
  auto attr = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; };
  if (!path.empty()) out += "; Path=" + keep(path, attr);
  if (!domain.empty()) out += "; Domain=" + keep(domain, attr);
  if (expires) {
    out +=
        "; Expires=" +
        http::HttpDate(
            std::chrono::duration_cast<std::chrono::seconds>(expires->time_since_epoch()).count());
  }
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  if (max_age < 0) out += "; Max-Age=0";
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!same_site.empty()) out += "; SameSite=" + same_site;
  return out;
}

void SetCookie(http::ResponseWriter& w, const http::Request& r, std::string name, std::string value,
               const std::vector<CookieAdjuster>& adjusters) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  // Set before the adjusters run, so that they can override it.
  c.secure = IsTLS(r, true);
  for (const auto& adjust : adjusters) adjust(c);
  // Add, not Set: each cookie needs a Set-Cookie line of its own.
  if (std::string line = c.String(); !line.empty()) w.Header().Add("Set-Cookie", line);
}

}  // namespace orvo::endpoint
