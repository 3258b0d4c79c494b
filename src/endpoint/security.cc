#include "endpoint/security.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace orvo::endpoint {

namespace {

// The host of an origin URL ("https://a.example.com:8443" gives "a.example.com"); nothing
// when the text is not an absolute URL with an authority or its port is not numeric.
std::optional<std::string> originHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') return std::nullopt;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (!port.empty() &&
      !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return http::Lower(host);
}

}  // namespace

std::optional<std::string> SplitHost(std::string_view addr) {
  if (addr.starts_with("[")) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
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
  std::string host = SplitHost(r.remote_addr).value_or(r.remote_addr);
  auto peer = ParseIp(host);
  if (!peer || !NetRange().Contains(*peer)) return host;
  // A proxy on this machine names the client as the last entry it appended.
  std::vector<std::string> lines = r.header.Values("X-Forwarded-For");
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
  if (r.header.Has("X-Forwarded-Proto")) return r.header.Get("X-Forwarded-Proto") == "https";
  if (r.header.Has("X-Forwarded-Scheme")) return r.header.Get("X-Forwarded-Scheme") == "https";
  return r.header.Get("Front-End-Https") == "on";
}

void CorsPolicy::operator()(http::ResponseWriter& w, const http::Request& r) const {
  std::string origin = r.header.Get("Origin");
  if (origin.empty() || !Admits(origin)) return;
  http::Headers& h = w.Header();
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
    auto host = originHost(origin);
    if (!host) return false;
    // Every suffix at a label boundary: a.b.c, b.c, c.
    for (size_t from = 0;;) {
      std::string_view suffix = std::string_view(*host).substr(from);
      if (std::find(list->begin(), list->end(), suffix) != list->end()) return true;
      size_t dot = host->find('.', from);
      if (dot == std::string::npos) return false;
      from = dot + 1;
    }
  };
  return CorsPolicy(admits, "Content-Type, Authorization");
}

CorsPolicy AllowAll() {
  return CorsPolicy([](std::string_view) { return true; },
                    "Content-Type, Authorization, X-CSRF-Token");
}

bool IsCrossSiteWrite(const http::Request& r, const CorsPolicy& cors) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  std::string origin = r.header.Get("Origin");
  if (r.header.Has("Origin")) {
    if (cors.Admits(origin)) return false;
    // The service's own pages: the Origin's host and port are those the request was sent to
    // (the scheme is not compared: a proxy in front may end TLS without saying so).
    std::string lower = http::Lower(origin);
    size_t sep = lower.find("://");
    if (sep == std::string::npos) return true;
    std::string scheme = lower.substr(0, sep), authority = lower.substr(sep + 3);
    std::string port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    std::string host = http::Lower(r.header.Get("Host"));
    bool own = !authority.empty() &&
               (authority == host || authority + port == host || authority == host + port);
    return !own;
  }
  return http::Lower(r.header.Get("Sec-Fetch-Site")) == "cross-site";
}

std::string Cookie::String() const {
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
  c.secure = IsTLS(r, true);
  for (const auto& adjust : adjusters) adjust(c);
  if (std::string line = c.String(); !line.empty()) w.Header().Add("Set-Cookie", line);
}

}  // namespace orvo::endpoint
