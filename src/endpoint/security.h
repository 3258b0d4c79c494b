#pragma once
// What the framework decides about the request's origin: whether it comes from a trusted
// network, whether the client reached us over TLS, which cross-origin requests browsers may
// make (CORS), and how cookies are set.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/netrange.h"
#include "http/http.h"

namespace orvo::endpoint {

// Whether the request comes from a trusted address: its peer must be trusted (loopback or
// in `trusted`), and, when `use_forwarded_for` is set and the request carries X-Forwarded-For,
// every entry listed there (comma-separated, over all header lines) must be a valid trusted
// address too; a blank header or entry fails. A client that is not trusted itself cannot become
// trusted by sending the header.
bool IsTrustedRequest(const NetRange& trusted, const http::Request& r, bool use_forwarded_for);

// Whether a trusted proxy sent the request on behalf of a client outside `trusted`: the peer
// is trusted and X-Forwarded-For, present, names anything but trusted addresses (a blank or
// unreadable entry counts as outside).
bool IsForwardedForOutsider(const NetRange& trusted, const http::Request& r);

// The names the service answers to (the configuration's `server.hosts`; blanks around a name
// and letter case do not count). A request that passes on its network alone, without a token,
// must name the service by one of them: otherwise a web page that an operator opens inside a
// trusted network could point a name of its own at the service (DNS rebinding) and act with the
// network's trust. Default-constructed: no name but the always-accepted ones.
class HostNames {
 public:
  HostNames() = default;
  explicit HostNames(std::vector<std::string> names);
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;  // trimmed, lower case
};
// Whether the request's Host (port and a final dot dropped, any letter case) is an IP literal,
// "localhost" or a name below it, or one of `names`.
bool IsOwnHost(const http::Request& r, const HostNames& names);

// The host part of "ip:port" / "[ip]:port"; nothing when it cannot be split.
std::optional<std::string> SplitHost(std::string_view addr);

// Whether the client reached the service over TLS: the connection itself, or, with
// `proxy_headers`, X-Forwarded-Proto (else X-Forwarded-Scheme) exactly "https", or else
// Front-End-Https exactly "on".
bool IsTLS(const http::Request& r, bool proxy_headers);

// A cross-origin policy: which origins it admits and the headers it sends them. Applied
// first for every request of an endpoint: for an admitted Origin it adds the CORS headers
// and answers a pre-flight OPTIONS request with 204. A default-constructed policy admits
// nothing and adds nothing.
class CorsPolicy {
 public:
  CorsPolicy() = default;
  CorsPolicy(std::function<bool(std::string_view origin)> admits, std::string allow_headers)
      : admits_(std::move(admits)), allow_headers_(std::move(allow_headers)) {}

  explicit operator bool() const { return static_cast<bool>(admits_); }
  void operator()(http::ResponseWriter& w, const http::Request& r) const;
  // Whether the Origin header text `origin` is admitted.
  bool Admits(std::string_view origin) const { return admits_ && admits_(origin); }

 private:
  std::function<bool(std::string_view)> admits_;
  std::string allow_headers_;
};

// Admits origins whose host is one of `domains` or a sub-domain of one (at a label
// boundary), with any scheme and port.
CorsPolicy SameOrigin(std::vector<std::string> domains);
// Admits every request that carries an Origin.
CorsPolicy AllowAll();

// Whether a request that may change state (any method but GET, HEAD and OPTIONS) was sent by
// a page of another site, which browsers let any page do with the operator's network and
// cookies: its Origin is present and neither admitted by `cors` nor the service's own, or it
// has no Origin and Sec-Fetch-Site says "cross-site". The service's own origin is the host and
// port of the request's Host (any scheme: a proxy in front may end TLS without saying so), or,
// from a trusted proxy, of its X-Forwarded-Host, with the scheme of its X-Forwarded-Proto when
// it sends one; a missing port is the default of the Origin's scheme. `proxies` are the trusted
// proxies (the configuration's `cidr`; loopback is always among them). Forwarded headers from
// any other peer, sent twice, holding a list or not well-formed count for nothing. Peers,
// scripts and curl send neither Origin nor Sec-Fetch-Site and pass.
bool IsCrossSiteWrite(const http::Request& r, const CorsPolicy& cors, const NetRange& proxies);

// The address of the client for per-client limits: the peer's host, or, when the peer is a
// proxy on this machine (loopback), the last valid address it appended to X-Forwarded-For.
std::string ClientHost(const http::Request& r);

struct Cookie {
  std::string name, value;
  std::string path = "/";
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // seconds; 0: not sent, negative: "Max-Age=0" (delete now)
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Lax";  // "Lax", "Strict", "None" or "" (not sent)

  // The Set-Cookie header value. Characters a cookie value may not hold are dropped; a
  // value with a blank or a comma is quoted.
  std::string String() const;
};

using CookieAdjuster = std::function<void(Cookie&)>;

// Sets cookie `name`=`value` on the response: path "/", HttpOnly, SameSite=Lax, Secure when
// the client came over TLS (proxy headers honoured), no expiry; then the adjusters in order.
void SetCookie(http::ResponseWriter& w, const http::Request& r, std::string name, std::string value,
               const std::vector<CookieAdjuster>& adjusters = {});

}  // namespace orvo::endpoint
