// The access rule of every route the service registers: one line per method. A route that the
// service registers without a line here is refused to every caller whose bindings restrict them
// (and fails the route test), so a new endpoint adds its line next to the others:
//
//   rule("GET", "/api/network/visits/{name}", Subject::kNetwork, Right::kViewer, "name"),
//   rule("POST", "/api/device/visit/{id}", Subject::kDevice, Right::kRanger, "id", "visit"),

#include "users/access.h"

namespace orvo::users {

namespace {

using Subject = RouteRule::Subject;

RouteRule rule(std::string method, std::string pattern, Subject subject,
               Right right = Right::kViewer, std::string param = "", std::string audit = "") {
  RouteRule r;
  r.method = std::move(method);
  r.pattern = std::move(pattern);
  r.subject = subject;
  r.right = right;
  r.param = std::move(param);
  r.audit = std::move(audit);
  return r;
}

const std::vector<RouteRule> kRules = {
    // Open to everybody, or with an access list of their own.
    rule("GET", "/", Subject::kOpen),
    rule("GET", "/debug/pprof/", Subject::kOpen),
    rule("GET", "/api/version", Subject::kOpen),
    rule("POST", "/api/login", Subject::kOpen),
    rule("GET", "/api/login/spec", Subject::kOpen),
    rule("POST", "/api/um/otp", Subject::kOpen),
    rule("GET", "/api/event", Subject::kOpen),
    rule("GET", "/api/wx/report", Subject::kOpen),

    // The caller's own business, no network's data.
    rule("GET", "/api/wx", Subject::kCaller),
    rule("GET", "/api/wxauth", Subject::kCaller),
    rule("POST", "/api/register", Subject::kCaller),
    rule("GET", "/api/alerts/subs", Subject::kCaller),
    rule("POST", "/api/alerts/subs", Subject::kCaller),
    rule("DELETE", "/api/alerts/subs", Subject::kCaller),
    rule("GET", "/api/access/me", Subject::kCaller),

    // Lists that show what the caller sees.
    rule("GET", "/api/networks", Subject::kList, Right::kViewer),
    rule("GET", "/api/device/query", Subject::kList, Right::kViewer),
    rule("GET", "/api/alerts", Subject::kList, Right::kViewer),
    rule("GET", "/api/network", Subject::kList, Right::kViewer),
    rule("GET", "/api/map", Subject::kList, Right::kViewer),
    // A visit by its id: the endpoint judges the right in the visit's network.
    rule("POST", "/api/visit/edit", Subject::kList, Right::kRanger, "", "visit"),
    rule("POST", "/api/visit/confirm", Subject::kList, Right::kRanger, "", "visit"),
    rule("POST", "/api/visit/dismiss", Subject::kList, Right::kRanger, "", "visit"),
    rule("DELETE", "/api/visit", Subject::kList, Right::kRanger, "", "visit"),
    rule("POST", "/api/alerts/ack", Subject::kList, Right::kRanger, "", "acknowledge"),

    // One network.
    rule("GET", "/api/network/info/{name}", Subject::kNetwork, Right::kViewer, "name"),
    rule("GET", "/api/topology", Subject::kNetwork, Right::kViewer, "network"),
    rule("GET", "/api/ignore", Subject::kNetwork, Right::kViewer, "net"),
    rule("GET", "/api/network/trend", Subject::kNetwork, Right::kViewer, "net"),
    rule("GET", "/api/network/export/{name}", Subject::kNetwork, Right::kViewer, "name", "export"),
    rule("GET", "/api/network/effort/{name}", Subject::kNetwork, Right::kViewer, "name", "export"),
    rule("GET", "/api/network/due/{name}", Subject::kNetwork, Right::kViewer, "name"),
    rule("GET", "/api/network/anomalies/{name}", Subject::kNetwork, Right::kViewer, "name"),
    rule("GET", "/api/network/visits/{name}", Subject::kNetwork, Right::kViewer, "name"),
    rule("GET", "/api/network/trip/{name}", Subject::kNetwork, Right::kViewer, "name"),
    rule("GET", "/api/network/deployments/{name}", Subject::kNetwork, Right::kViewer, "name",
         "export"),
    rule("GET", "/api/network/datapackage/{name}", Subject::kNetwork, Right::kViewer, "name",
         "export"),
    rule("GET", "/api/network/camop/{name}", Subject::kNetwork, Right::kViewer, "name", "export"),
    rule("GET", "/api/network/map/{name}", Subject::kNetwork, Right::kViewer, "name"),

    // One device.
    rule("GET", "/api/device/children", Subject::kDevice, Right::kViewer, "id"),
    rule("GET", "/api/device/info/{id}", Subject::kDevice, Right::kViewer, "id"),
    rule("POST", "/api/device/info/{id}", Subject::kDevice, Right::kAdmin, "id", "alias"),
    rule("GET", "/api/device/trend/{id}", Subject::kDevice, Right::kViewer, "id"),
    rule("GET", "/api/device/calendar/{id}", Subject::kDevice, Right::kViewer, "id"),
    rule("GET", "/api/device/forecast/{id}", Subject::kDevice, Right::kViewer, "id"),
    rule("GET", "/api/device/sd/{id}", Subject::kDevice, Right::kViewer, "id"),
    rule("GET", "/api/device/visits/{id}", Subject::kDevice, Right::kViewer, "id"),
    rule("POST", "/api/visit", Subject::kDevice, Right::kRanger, "device", "visit"),
    rule("GET", "/api/telop", Subject::kDevice, Right::kViewer, "id"),
    rule("POST", "/api/telop", Subject::kDevice, Right::kAdmin, "id", "command"),
    rule("POST", "/api/ignore", Subject::kSkavid, Right::kRanger, "id", "ignore"),

    // The whole service: peers, monitoring, alarm events of other systems, administration.
    rule("GET", "/api/orvo", Subject::kEverywhere, Right::kAdmin),
    rule("POST", "/api/orvo", Subject::kEverywhere, Right::kAdmin),
    rule("GET", "/api/readings", Subject::kEverywhere, Right::kAdmin),
    rule("POST", "/api/readings", Subject::kEverywhere, Right::kAdmin),
    rule("POST", "/api/network", Subject::kEverywhere, Right::kAdmin),
    rule("GET", "/api/params", Subject::kEverywhere, Right::kAdmin),
    rule("POST", "/api/params", Subject::kEverywhere, Right::kAdmin),
    rule("POST", "/api/event", Subject::kEverywhere, Right::kAdmin),
    rule("GET", "/metrics", Subject::kEverywhere, Right::kViewer),
    rule("GET", "/api/access/bindings", Subject::kEverywhere, Right::kAdmin),
    rule("POST", "/api/access/bindings", Subject::kEverywhere, Right::kAdmin, "", "binding"),
    rule("DELETE", "/api/access/bindings", Subject::kEverywhere, Right::kAdmin, "", "binding"),
    rule("GET", "/api/access/routes", Subject::kEverywhere, Right::kAdmin),
    rule("GET", "/api/audit", Subject::kEverywhere, Right::kAdmin),
};

}  // namespace

const std::vector<RouteRule>& RouteRules() { return kRules; }

const RouteRule* RuleOf(std::string_view method, std::string_view pattern) {
  if (method == "HEAD") method = "GET";
  for (const RouteRule& rule : kRules)
    if (rule.method == method && rule.pattern == pattern) return &rule;
  return nullptr;
}

std::string_view NameOf(RouteRule::Subject subject) {
  switch (subject) {
    case Subject::kOpen:
      return "open";
    case Subject::kCaller:
      return "caller";
    case Subject::kList:
      return "list";
    case Subject::kNetwork:
      return "network";
    case Subject::kDevice:
      return "device";
    case Subject::kSkavid:
      return "skavid";
    case Subject::kEverywhere:
      return "everywhere";
  }
  return "";
}

}  // namespace orvo::users
