#include "access/access.h"

#include <algorithm>
#include <set>

#include "core/failure.h"
#include "core/localtime.h"
#include "dashboard/csv.h"
#include "endpoint/api.h"
#include "logger/logger.h"

namespace orvo::access {

namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Json;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;
using users::Role;
using users::RouteRule;

// The most audit rows one answer holds.
constexpr int64_t kAuditRows = 10'000;

Json bindingJson(const storage::Record& r) {
  return {{"id", r.Int("id")},
          {"user", r.Str("user")},
          {"network", r.Str("network")},
          {"role", r.Str("role")},
          {"created_by", r.Str("created_by")},
          {"updated", LocalDateTime(r.Int("updated"))}};
}

Json meJson(const Args& args) {
  const users::Scope& scope = users::ScopeOf(args);
  Json networks = Json::object();
  for (const auto& [network, role] : scope.Networks()) networks[network] = users::NameOf(role);
  Json out = Json::object();
  out["user"] = users::AuditCaller(args);
  out["unrestricted"] = scope.Unrestricted();
  out["all"] = scope.Unrestricted() ? Json("admin")
               : scope.All()        ? Json(users::NameOf(*scope.All()))
                                    : Json();
  out["networks"] = std::move(networks);
  return out;
}

Json routesJson(const endpoint::Router& router) {
  Json out = Json::array();
  router.ForEachRoute([&](std::string_view pattern, const endpoint::RouteStats&) {
    if (pattern.empty()) return;  // what the router answers itself
    Json rules = Json::array();
    for (const RouteRule& rule : users::RouteRules()) {
      if (rule.pattern != pattern) continue;
      rules.push_back({{"method", rule.method},
                       {"subject", users::NameOf(rule.subject)},
                       {"right", users::NameOf(rule.right)},
                       {"param", rule.param},
                       {"audit", rule.audit}});
    }
    out.push_back({{"pattern", std::string(pattern)}, {"rules", std::move(rules)}});
  });
  return out;
}

// A time bound of the audit filter: "" none, a day YYYY-MM-DD (its start; with `end`, the start
// of the next day) or milliseconds.
int64_t boundOf(const std::string& text, bool end) {
  if (text.empty()) return end ? INT64_MAX : 0;
  if (text.size() > 10 && std::all_of(text.begin(), text.end(), ::isdigit)) return std::stoll(text);
  std::string day = text;
  day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
  try {
    return (DayStart(day) + (end ? 86400 : 0)) * 1000;
  } catch (...) {
    throw Reply::Msg(400, "%s应为YYYY-MM-DD或毫秒时间戳", text);
  }
}

std::vector<storage::Record> auditRows(storage::Operator& db, const Args& args) {
  std::string sql = "SELECT * FROM orvo_audit WHERE at>=? AND at<?";
  std::vector<storage::Value> values = {boundOf(args.Get<std::string>("from"), false),
                                        boundOf(args.Get<std::string>("to"), true)};
  for (const char* column : {"who", "what", "network", "device"}) {
    std::string value = args.Get<std::string>(column);
    if (value.empty()) continue;
    sql += Sprintf(" AND %s=?", column);  // the column names come from this list
    values.emplace_back(std::move(value));
  }
  sql += " ORDER BY id DESC LIMIT ?";
  values.emplace_back(args.Get<int64_t>("limit"));
  return storage::FetchRows(storage::Query(db, sql, values));
}

void auditCsv(ResponseWriter& w, const std::vector<storage::Record>& rows) {
  dashboard::CsvWriter csv(w, Sprintf("audit-%s.csv", DayText(NowMs())));
  for (const char* column : {"id", "at", "who", "what", "network", "device", "detail", "outcome"})
    csv.Text(column);
  if (!csv.EndRow()) return;
  for (const storage::Record& r : rows) {
    csv.Number(r.Int("id")).Text(LocalDateTime(r.Int("at"))).Text(r.Str("who"));
    csv.Text(r.Str("what")).Text(r.Str("network")).Text(r.Str("device"));
    csv.Text(r.Str("detail")).Text(r.Str("outcome"));
    if (!csv.EndRow()) return;
  }
}

Json auditJson(const storage::Record& r) {
  return {{"id", r.Int("id")},           {"at", LocalDateTime(r.Int("at"))},
          {"who", r.Str("who")},         {"what", r.Str("what")},
          {"network", r.Str("network")}, {"device", r.Str("device")},
          {"detail", r.Str("detail")},   {"outcome", r.Str("outcome")}};
}

}  // namespace

void RegisterAccess(endpoint::Router& router, const users::Guard& guard) {
  const std::shared_ptr<users::Access> access = guard.Bindings();
  Assert(access != nullptr, "access: the guard keeps no bindings");
  const endpoint::GuardAction guarded = guard.Action();
  const storage::DB db = access->db();

  auto me = endpoint::New("/api/access/me");
  me->Handle(Handler("GET")
                 .Help("我的角色")
                 .Actions({guarded, [](Args& args, ResponseWriter&, Request&) -> ActionResult {
                             return Reply::OK(meJson(args));
                           }}));
  endpoint::Register(me, {&router});

  auto bindings = endpoint::New("/api/access/bindings");
  bindings->Handle(
      Handler("GET")
          .Help("角色绑定列表")
          .Actions({guarded, [db](Args&, ResponseWriter&, Request&) -> ActionResult {
                      Json out = Json::array();
                      for (const storage::Record& r : storage::FetchRows(storage::Query(
                               *db, "SELECT * FROM orvo_bindings ORDER BY user,network")))
                        out.push_back(bindingJson(r));
                      return Reply::OK(std::move(out));
                    }}));
  bindings->Handle(
      Handler("POST")
          .Help("绑定用户角色")
          .WithParams({Param::Text("user").IsRequired().Help("登录名或手机号"),
                       Param::Text("network").IsRequired().Help("网络标识，*=全部网络"),
                       Param::Text("role")
                           .IsRequired()
                           .ValueIsOneOf({"viewer", "ranger", "admin"}, "viewer、ranger或admin")
                           .Help("角色")})
          .Actions(
              {guarded, [access](Args& args, ResponseWriter&, Request&) -> ActionResult {
                 const std::string user(http::TrimSpace(args.Get<std::string>("user")));
                 const std::string network(http::TrimSpace(args.Get<std::string>("network")));
                 const std::string role = args.Get<std::string>("role");
                 if (user.empty() || user.size() > 64)
                   return Reply::Msg(400, "用户名应为1~64个字符");
                 if (network != users::kAllNetworks &&
                     !storage::Scan(storage::Query(
                         *access->db(), "SELECT 1 FROM orvo_networks WHERE name=?", network)))
                   return Reply::Msg(404, "网络'%s'不存在", network);
                 const std::string by = users::AuditCaller(args);
                 storage::Exec(*access->db(),
                               "INSERT INTO orvo_bindings (user,network,role,created_by,updated) "
                               "VALUES (?,?,?,?,?) ON DUPLICATE KEY UPDATE role=VALUES(role),"
                               "created_by=VALUES(created_by),updated=VALUES(updated)",
                               user, network, role, by, NowMs());
                 access->Refresh();
                 users::Audit(args, "binding", network == users::kAllNetworks ? "" : network, "",
                              Sprintf("%s %s %s", user, network, role), "ok");
                 logger::Log("{{user}} bound to {{network}} as {{role}} by {{by}}", "user", user,
                             "network", network, "role", role, "by", by);
                 storage::Record row;
                 for (const storage::Record& r : storage::FetchRows(storage::Query(
                          *access->db(), "SELECT * FROM orvo_bindings WHERE user=? AND network=?",
                          user, network)))
                   row = r;
                 return Reply::OK(bindingJson(row));
               }}));
  bindings->Handle(
      Handler("DELETE")
          .Help("删除角色绑定")
          .WithParams({Param::Int("id").IsRequired().Help("绑定")})
          .Actions({guarded, [access](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      const int64_t id = args.Get<int64_t>("id");
                      auto rows = storage::FetchRows(storage::Query(
                          *access->db(), "SELECT * FROM orvo_bindings WHERE id=?", id));
                      if (rows.empty()) return Reply::Msg(404, "绑定不存在");
                      storage::Exec(*access->db(), "DELETE FROM orvo_bindings WHERE id=?", id);
                      access->Refresh();
                      const storage::Record& r = rows.front();
                      const std::string network = r.Str("network");
                      users::Audit(
                          args, "binding", network == users::kAllNetworks ? "" : network, "",
                          Sprintf("%s %s removed (was %s)", r.Str("user"), network, r.Str("role")),
                          "ok");
                      logger::Log("binding of {{user}} to {{network}} removed by {{by}}", "user",
                                  r.Str("user"), "network", network, "by",
                                  users::AuditCaller(args));
                      return Reply(200);
                    }}));
  endpoint::Register(bindings, {&router});

  auto routes = endpoint::New("/api/access/routes");
  routes->Handle(
      Handler("GET")
          .Help("路由与访问规则")
          .Actions({guarded, [&router](Args&, ResponseWriter&, Request&) -> ActionResult {
                      return Reply::OK(routesJson(router));
                    }}));
  endpoint::Register(routes, {&router});

  auto audit = endpoint::New("/api/audit");
  audit->Handle(
      Handler("GET")
          .Help("审计日志")
          .WithParams({Param::Text("who").Help("用户或受信任地址"),
                       Param::Text("what").Help("操作"), Param::Text("network").Help("网络"),
                       Param::Text("device").Help("设备"),
                       Param::Text("from").Help("开始日期YYYY-MM-DD或毫秒时间戳"),
                       Param::Text("to").Help("结束日期YYYY-MM-DD（含）或毫秒时间戳"),
                       Param::Int("limit")
                           .Default(1000)
                           .ValueBetween(1, kAuditRows, "1~10000")
                           .Help("最多条数"),
                       Param::Text("format")
                           .Default("json")
                           .ValueIsOneOf({"json", "csv"}, "json或csv")
                           .Help("格式")})
          .Actions({guarded, [db](Args& args, ResponseWriter& w, Request&) -> ActionResult {
                      const std::vector<storage::Record> rows = auditRows(*db, args);
                      if (args.Get<std::string>("format") == "csv") {
                        auditCsv(w, rows);
                        return std::monostate{};
                      }
                      Json out = Json::array();
                      for (const storage::Record& r : rows) out.push_back(auditJson(r));
                      return Reply::OK(std::move(out));
                    }}));
  endpoint::Register(audit, {&router});
}

}  // namespace orvo::access
