// /api/alerts: the alert list, acknowledgement and the callers' subscriptions.

#include <regex>

#include "alerts/alerts.h"
#include "alerts/internal.h"
#include "core/format.h"
#include "core/localtime.h"
#include "http/http.h"
#include "logger/logger.h"

namespace orvo::alerts {

namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;
using Json = nlohmann::ordered_json;

// Subscriptions one user may hold.
constexpr int64_t kSubscriptionsPerUser = 50;

// Minutes of the day of "HH:MM"; -1 for an empty text; raises on anything else.
int minuteOf(const std::string& text) {
  if (text.empty()) return -1;
  static const std::regex kTime("([01][0-9]|2[0-3]):([0-5][0-9])");
  std::smatch m;
  if (!std::regex_match(text, m, kTime)) throw Reply::Msg(400, "时间格式应为HH:MM");
  return std::stoi(m[1]) * 60 + std::stoi(m[2]);
}

std::string hhmm(int64_t minute) {
  return minute < 0 ? "" : Sprintf("%02d:%02d", minute / 60, minute % 60);
}

// A comma-separated list as a JSON array text; every entry must be one of `allowed` when given.
std::string listOf(const std::string& text, const std::vector<std::string>* allowed) {
  nlohmann::json out = nlohmann::json::array();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item(http::TrimSpace(std::string_view(text).substr(at, end - at)));
    if (!item.empty()) {
      if (allowed && std::find(allowed->begin(), allowed->end(), item) == allowed->end())
        throw Reply::Msg(400, "未知的问题类型: %s", item);
      out.push_back(item);
    }
    at = end + 1;
  }
  return out.dump();
}

Json subJson(const storage::Record& r) {
  return {{"id", r.Int("id")},
          {"networks", Json::parse(r.Str("networks"))},
          {"kinds", Json::parse(r.Str("kinds"))},
          {"channel", r.Str("channel")},
          {"target", r.Str("target")},
          {"quiet_from", hhmm(r.Int("quiet_from"))},
          {"quiet_to", hhmm(r.Int("quiet_to"))},
          {"digest", r.Int("digest") != 0}};
}

int64_t sinceOf(const std::string& text) {
  if (text.empty()) return 0;
  if (std::all_of(text.begin(), text.end(), ::isdigit) && text.size() > 8) return std::stoll(text);
  std::string day = text;
  day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
  try {
    return DayStart(day) * 1000;
  } catch (...) {
    throw Reply::Msg(400, "since应为YYYY-MM-DD或毫秒时间戳");
  }
}

}  // namespace

void RegisterAlerts(endpoint::Router& router, const users::Guard& guard, storage::DB db,
                    Settings settings) {
  const endpoint::GuardAction guarded = guard.Action();
  auto list = endpoint::New("/api/alerts");
  list->Handle(Handler("GET")
                   .Help("告警列表")
                   .WithParams({Param::Text("network").Help("网络"),
                                Param::Text("state")
                                    .ValueIsOneOf({"", "open", "resolved", "acked", "unacked"},
                                                  "open、resolved、acked或unacked")
                                    .Help("状态"),
                                Param::Text("since").Help("开始日期YYYY-MM-DD或毫秒时间戳")})
                   .Actions({guarded, [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                               Json alerts = ListAlerts(*db, args.Get<std::string>("network"),
                                                        args.Get<std::string>("state"),
                                                        sinceOf(args.Get<std::string>("since")));
                               const users::Scope& scope = users::ScopeOf(args);
                               if (scope.Unrestricted()) return Reply::OK(std::move(alerts));
                               Json seen = Json::array();
                               for (Json& a : alerts)
                                 if (scope.Sees(a["network"].get<std::string>()))
                                   seen.push_back(std::move(a));
                               return Reply::OK(std::move(seen));
                             }}));
  endpoint::Register(list, {&router});

  auto ack = endpoint::New("/api/alerts/ack");
  ack->Handle(
      Handler("POST")
          .Help("确认告警")
          .WithParams(
              {Param::Int("id").IsRequired().Help("告警"), Param::Text("comment").Help("备注")})
          .Actions({guarded, [db, guard](Args& args, ResponseWriter&, Request& r) -> ActionResult {
                      const std::string who = users::CallerOf(guard, args, r);
                      if (who.empty()) return Reply::Msg(403, "请先登录");
                      const int64_t id = args.Get<int64_t>("id");
                      std::string comment = args.Get<std::string>("comment");
                      if (comment.size() > 1024) return Reply::Msg(400, "备注过长");
                      std::string network;
                      storage::Scan(
                          storage::Query(*db, "SELECT network FROM orvo_alerts WHERE id=?", id),
                          network);
                      const users::Scope& scope = users::ScopeOf(args);
                      if (!scope.Unrestricted() && !scope.Sees(network))
                        return Reply::Msg(404, "告警不存在");
                      if (!scope.May(users::Right::kRanger, network)) {
                        users::Audit(args, "acknowledge", network, "", Sprintf("alert %d", id),
                                     "refused 403");
                        return Reply::Msg(403, "权限不足：需要ranger角色");
                      }
                      const int64_t n = storage::Exec(*db,
                                                      "UPDATE orvo_alerts SET acked=?,acked_by=?,"
                                                      "comment=? WHERE id=? AND acked=0",
                                                      NowMs(), who, comment, id)
                                            .RowsAffected();
                      auto rows = storage::FetchRows(
                          storage::Query(*db, "SELECT * FROM orvo_alerts WHERE id=?", id));
                      if (rows.empty()) return Reply::Msg(404, "告警不存在");
                      if (n == 0)
                        return Reply::Msg(409, "告警已被确认").WithData(AlertJson(rows[0]));
                      logger::Log("alert {{id}} acknowledged by {{who}}", "id", id, "who", who);
                      users::Audit(args, "acknowledge", network, rows[0].Str("skavid"),
                                   Sprintf("alert %d", id), "ok");
                      return Reply::OK(AlertJson(rows[0]));
                    }}));
  endpoint::Register(ack, {&router});

  auto subs = endpoint::New("/api/alerts/subs");
  subs->Handle(
      Handler("GET")
          .Help("我的告警订阅")
          .Actions({guarded, [db, guard](Args& args, ResponseWriter&, Request& r) -> ActionResult {
                      const std::string who = users::CallerOf(guard, args, r);
                      if (who.empty()) return Reply::Msg(403, "请先登录");
                      Json out = Json::array();
                      for (const storage::Record& row : storage::FetchRows(storage::Query(
                               *db, "SELECT * FROM orvo_alert_subs WHERE user=? ORDER BY id", who)))
                        out.push_back(subJson(row));
                      return Reply::OK(out);
                    }}));
  subs->Handle(
      Handler("POST")
          .Help("添加告警订阅")
          .WithParams({Param::Text("networks").Help("网络，逗号分隔；空=全部"),
                       Param::Text("kinds").Help("问题类型，逗号分隔；空=全部"),
                       Param::Text("channel")
                           .IsRequired()
                           .ValueIsOneOf({"wechat", "webhook", "email"}, "wechat、webhook或email")
                           .Help("渠道"),
                       Param::Text("target").Help("webhook名称或邮箱地址；微信为本人绑定的openid"),
                       Param::Text("quiet_from").Help("免打扰开始HH:MM"),
                       Param::Text("quiet_to").Help("免打扰结束HH:MM"),
                       Param::Bool("digest").Help("每日汇总")})
          .Actions(
              {guarded,
               [db, guard, settings](Args& args, ResponseWriter&, Request& r) -> ActionResult {
                 const std::string who = users::CallerOf(guard, args, r);
                 if (who.empty()) return Reply::Msg(403, "请先登录");
                 int64_t held = 0;
                 storage::Scan(
                     storage::Query(*db, "SELECT COUNT(*) FROM orvo_alert_subs WHERE user=?", who),
                     held);
                 if (held >= kSubscriptionsPerUser)
                   return Reply::Msg(400, "订阅已达上限（%d个）", kSubscriptionsPerUser);
                 const std::string channel = args.Get<std::string>("channel");
                 std::string target = args.Get<std::string>("target");
                 if (channel == "wechat") {
                   // Only the WeChat account bound to the caller, never one they name.
                   target.clear();
                   for (const storage::Record& u : storage::FetchRows(storage::Query(
                            *db, "SELECT openid FROM orvo_users WHERE phone=? AND valid=1", who)))
                     target = u.Str("openid");
                   if (target.empty()) return Reply::Msg(400, "未绑定微信");
                 } else if (channel == "webhook") {
                   if (!settings.webhooks.count(target))
                     return Reply::Msg(400, "未配置名为'%s'的webhook", target);
                 } else {
                   static const std::regex kAddress(R"([^@\s<>,;"]+@[^@\s<>,;"]+\.[^@\s<>,;"]+)");
                   if (target.size() > 254 || !std::regex_match(target, kAddress))
                     return Reply::Msg(400, "邮箱地址无效");
                 }
                 const int from = minuteOf(args.Get<std::string>("quiet_from"));
                 const int to = minuteOf(args.Get<std::string>("quiet_to"));
                 if ((from < 0) != (to < 0)) return Reply::Msg(400, "免打扰需要开始和结束时间");
                 const int64_t id =
                     storage::Exec(
                         *db,
                         "INSERT INTO orvo_alert_subs (user,networks,kinds,channel,target,"
                         "quiet_from,quiet_to,digest,created) VALUES (?,?,?,?,?,?,?,?,?)",
                         who, listOf(args.Get<std::string>("networks"), nullptr),
                         listOf(args.Get<std::string>("kinds"), &kKinds), channel, target, from, to,
                         args.Get<bool>("digest") ? 1 : 0, NowMs())
                         .LastInsertId();
                 return Reply::OK(subJson(storage::FetchRows(
                     storage::Query(*db, "SELECT * FROM orvo_alert_subs WHERE id=?", id))[0]));
               }}));
  subs->Handle(
      Handler("DELETE")
          .Help("删除告警订阅")
          .WithParams({Param::Int("id").IsRequired()})
          .Actions({guarded, [db, guard](Args& args, ResponseWriter&, Request& r) -> ActionResult {
                      const std::string who = users::CallerOf(guard, args, r);
                      if (who.empty()) return Reply::Msg(403, "请先登录");
                      if (storage::Exec(*db, "DELETE FROM orvo_alert_subs WHERE id=? AND user=?",
                                        args.Get<int64_t>("id"), who)
                              .RowsAffected() == 0)
                        return Reply::Msg(404, "订阅不存在");
                      return Reply(200);
                    }}));
  endpoint::Register(subs, {&router});
}

}  // namespace orvo::alerts
