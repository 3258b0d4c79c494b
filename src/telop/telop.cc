#include "telop/telop.h"

#include <memory>
#include <optional>
#include <tuple>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "endpoint/api.h"
#include "httpc/http_do.h"
#include "storage/store.h"
#include "users/access.h"

namespace orvo::telop {
namespace {

using endpoint::Json;
using endpoint::Reply;

// The text of member `key` of `j` (any letter case); "" when absent or not a string.
std::string text(const Json& j, std::string_view key) {
  const Json* v = httpc::Member(j, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A token record of the hub or a scheduler: {"token", "expire"}.
struct tokenReply {
  std::string token;
  int64_t expire = 0;
};
void from_json(const Json& j, tokenReply& t) {
  t.token = text(j, "token");
  const Json* e = httpc::Member(j, "expire");
  t.expire = e && e->is_number() ? endpoint::Num(*e) : 0;
}

// One network as the hub describes it; only its scheduler is read.
struct nets {
  std::string host, http_port, ident;
};
void from_json(const Json& j, nets& n) {
  const Json* s = httpc::Member(j, "scheduler");
  if (!s) return;
  n.host = text(*s, "host");
  n.http_port = text(*s, "http_port");
  n.ident = text(*s, "ident");
}

// The string properties of a scheduler's {"props": {...}} reply.
struct sysReply {
  std::map<std::string, std::string> props;
};
void from_json(const Json& j, sysReply& r) {
  const Json* p = httpc::Member(j, "props");
  if (!p || !p->is_object()) return;
  for (const auto& [k, v] : p->items())
    if (v.is_string()) r.props[k] = v.get<std::string>();
}

// The application list of a scheduler's {"props": {"apps info": [...]}} reply.
struct appsInfoReply {
  std::vector<std::tuple<std::string, std::string, std::string>> apps;  // name, ext_ver, rom_ver
};
void from_json(const Json& j, appsInfoReply& r) {
  const Json* p = httpc::Member(j, "props");
  const Json* list = p ? httpc::Member(*p, "apps info") : nullptr;
  if (!list || !list->is_array()) return;
  for (const Json& a : *list)
    r.apps.emplace_back(text(a, "name"), text(a, "ext_ver"), text(a, "rom_ver"));
}

struct statFileReply {
  std::string exist;
};
void from_json(const Json& j, statFileReply& r) { r.exist = text(j, "exist"); }

// Runs one command operation: a failure raised inside it becomes its error text.
std::optional<std::string> attempt(const std::function<void()>& body) {
  std::exception_ptr err = Catch(body);
  if (!err) return std::nullopt;
  return ErrorText(err);
}

// Where a command goes: the scheduler, its token and the device.
struct Target {
  std::string token, addr;
  int64_t skavid = 0;
  uint64_t reply_limit = httpc::kReplyLimit;
  http::Values form(http::Values extra) const {
    extra["t"] = {token};
    extra["skavid"] = {std::to_string(skavid)};
    return extra;
  }
};

std::map<std::string, std::string> getProps(const Target& t, const std::string& page,
                                            const std::vector<std::string>& names) {
  std::string props;
  for (const std::string& n : names) props += (props.empty() ? "" : ",") + n;
  sysReply r;
  httpc::httpDo("GET", t.addr, "/api/telop/get_prop",
                t.form({{"page", {page}}, {"props", {props}}, {"timeout", {"55"}}}), &r,
                t.reply_limit);
  return r.props;
}

// The system properties "ptt" (PTT ver) and "rdt" (RDT ver), each when asked for.
std::map<std::string, std::string> getSysProps(const Target& t,
                                               const std::vector<std::string>& names) {
  auto props = getProps(t, "station_sys_props", names);
  std::map<std::string, std::string> out;
  for (const std::string& n : names) {
    if (n == "PTT ver") out["ptt"] = props[n];
    if (n == "RDT ver") out["rdt"] = props[n];
  }
  return out;
}

// "rom": the ROM version without its last dot-separated part ("" without a dot).
std::map<std::string, std::string> getAppProps(const Target& t,
                                               const std::vector<std::string>& names) {
  std::string rom = getProps(t, "station_app_props", names)["rom ver"];
  size_t dot = rom.rfind('.');
  return {{"rom", dot == std::string::npos ? "" : rom.substr(0, dot)}};
}

// Application name to its version (the extension version, else the ROM version).
std::map<std::string, std::string> getApps(const Target& t) {
  appsInfoReply r;
  httpc::httpDo(
      "GET", t.addr, "/api/telop/get_prop",
      t.form({{"page", {"station_app_props"}}, {"props", {"apps info"}}, {"timeout", {"55"}}}), &r,
      t.reply_limit);
  std::map<std::string, std::string> out;
  for (const auto& [name, ext, rom] : r.apps) out[name] = ext.empty() ? rom : ext;
  return out;
}

bool statFile(const Target& t, const std::string& path) {
  statFileReply r;
  httpc::httpDo("GET", t.addr, "/api/telop/file", t.form({{"file", {path}}}), &r, t.reply_limit);
  return r.exist == "y";
}

void reboot(const Target& t) {
  httpc::httpDo("POST", t.addr, "/api/telop/reboot", t.form({}), {}, t.reply_limit);
}

Json pair(std::string_view label, std::string_view value) {
  return Json{{"label", label}, {"value", value}};
}

Json failurePair(const std::string& error) {
  return Json::array({pair("执行结果", "执行失败"), pair("error", error)});
}

// Runs `cmd` on the device; the reply data, or a raised coded reply.
Json execute(const model::device& d, const Target& t, const std::string& cmd,
             const std::string& args) {
  std::optional<std::string> err;
  if (cmd == "preget") {
    if (d.Category == "camera") throw Reply::Msg(501, "TODO: 'preget'尚未实现");
    throw Reply::Msg(406, "当前设备不支持此指令");
  }
  if (cmd == "reboot") {
    if (d.Category != "station") throw Reply::Msg(406, "当前设备不支持此指令");
    err = attempt([&] { reboot(t); });
    return err ? failurePair(*err) : Json::array({pair("执行结果", "执行成功")});
  }
  if (cmd == "send_file") throw Reply::Msg(501, "TODO: 'send_file'尚未实现");
  if (cmd == "stat_file") {
    if (args.empty())
      return Json::array({pair("执行结果", "无法执行"), pair("error", "未提供文件名")});
    bool exists = false;
    err = attempt([&] { exists = statFile(t, args); });
    if (err) return failurePair(*err);
    return Json::array({pair("查询结果", Sprintf(exists ? "文件%s已存在" : "文件%s不存在", args))});
  }
  if (cmd == "get_rom_ver") {
    std::map<std::string, std::string> p;
    err = attempt([&] { p = getAppProps(t, {"rom ver"}); });
    return err ? failurePair(*err) : Json::array({pair("ROM版本号", p["rom"])});
  }
  if (cmd == "get_apps_ver") {
    std::map<std::string, std::string> apps;
    err = attempt([&] { apps = getApps(t); });
    if (err) return failurePair(*err);
    Json out = Json::array();
    for (const auto& [name, ver] : apps) out.push_back(pair(name, ver));
    return out;
  }
  if (cmd == "get_module_ver") {
    std::map<std::string, std::string> p;
    err = attempt([&] { p = getSysProps(t, {"RDT ver", "PTT ver"}); });
    return err ? failurePair(*err)
               : Json::array({pair("RDT固件版本号", p["rdt"]), pair("PTT固件版本号", p["ptt"])});
  }
  return Json::array({pair("执行结果", "未知的指令，无法执行")});
}

Json commandsJson(const std::vector<command>& cmds) {
  Json out = Json::array();
  for (const command& c : cmds) {
    Json args = Json::array();
    for (const commandArgs& a : c.Args) args.push_back(Json{{"name", a.name}, {"label", a.label}});
    out.push_back(Json{{"label", c.Label}, {"name", c.Name}, {"args", std::move(args)}});
  }
  return out;
}

}  // namespace

bool nToken::Verify() const {
  std::lock_guard lock(mu_);
  return !token_.empty() && NowMs() < expire_;
}

void nToken::Set(std::string token, int64_t expire) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  expire_ = expire;
}

std::string nToken::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::vector<command> getCommands(const model::device& d) {
  if (d.Category == "camera") return {{"查询寄存指令", "preget", {}}};
  if (d.Category == "station")
    return {{"获取固件版本", "get_module_ver", {}},
            {"获取ROM版本", "get_rom_ver", {}},
            {"获取APPS版本", "get_apps_ver", {}},
            {"查询文件", "stat_file", {{"args", "文件路径"}}},
            {"重启基站", "reboot", {}}};
  throw Reply::Msg(406, "未知的设备类型");
}

void Hub::login() {
  if (zamp_.addr.empty()) return;
  tokenReply t;
  httpc::httpDo("GET", zamp_.addr, "/api/login",
                {{"class", {"A"}}, {"pass", {zamp_.pass}}, {"user", {zamp_.user}}}, &t,
                reply_limit_);
  if (!t.token.empty()) hub_token_.Set(t.token, t.expire);
}

SchedulerAddr Hub::getScheduerAddr(const std::string& network) {
  const std::string& hub = zamp_.addr;
  if (hub.empty()) return {};
  if (!hub_token_.Verify()) login();
  if (!hub_token_.Verify()) return {};
  std::vector<nets> list;
  httpc::httpDo("GET", hub, "/api/cfg/net",
                {{"name", {network}}, {"t", {hub_token_.Token()}}, {"type", {"A"}}}, &list,
                reply_limit_);
  if (list.empty()) return {};
  return {Sprintf("http://%s:%s", list[0].host, list[0].http_port), list[0].ident};
}

std::string Hub::getA2sToken(const std::string& addr, const std::string& ident) {
  {
    std::lock_guard lock(mu_);
    auto it = scheduler_tokens_.find(ident);
    if (it != scheduler_tokens_.end() && it->second->Verify()) return it->second->Token();
  }
  tokenReply t;
  httpc::httpDo("GET", addr, "/api/login", {{"t", {hub_token_.Token()}}}, &t, reply_limit_);
  if (t.token.empty()) return "";
  auto fresh = std::make_shared<nToken>();
  fresh->Set(t.token, t.expire);
  std::lock_guard lock(mu_);
  scheduler_tokens_[ident] = fresh;
  return t.token;
}

void RegisterTelop(endpoint::Router& router, const endpoint::GuardAction& guard, storage::DB db,
                   std::shared_ptr<Hub> hub) {
  using namespace endpoint;
  // The second-generation device `id`, or the 404/406 reply that ends the request.
  auto device = [db](int64_t id) {
    model::device d = storage::getDevice(id, *db);
    if (d.ID == 0) throw Reply::Msg(404, "设备'%d'不存在", id);
    if (d.Gen != 2) throw Reply::Msg(406, "仅支持A网二代设备");
    return d;
  };
  auto api = New("/api/telop");
  api->Handle(
      Handler("GET")
          .Help("获取指令集")
          .WithParams(
              {Param::Text("t").Help("访问令牌"), Param::Int("id").IsRequired().Help("设备ID")})
          .Actions(
              {guard, [device](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
                 model::device d = device(args.Get<int64_t>("id"));
                 return Reply::OK(commandsJson(getCommands(d)));
               }}));
  api->Handle(
      Handler("POST")
          .Help("执行指令")
          .WithParams(
              {Param::Text("t").Help("访问令牌"), Param::Int("id").IsRequired().Help("设备ID"),
               Param::Text("cmd").IsRequired().Help("指令"), Param::Text("args").Help("指令参数")})
          .Actions(
              {guard,
               [device, hub](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
                 model::device d = device(args.Get<int64_t>("id"));
                 SchedulerAddr s = hub->getScheduerAddr(d.Network);
                 if (s.ident.empty()) return Reply::Msg(404, "找不到对应的scheduler");
                 Target t{hub->getA2sToken(s.addr, s.ident), s.addr, d.SkavID, hub->ReplyLimit()};
                 if (t.token.empty()) return Reply::Msg(404, "scheduler已失去连接");
                 const std::string cmd = args.Get<std::string>("cmd");
                 auto audit = [&](const char* outcome) {
                   users::Audit(args, "command", d.Network, std::to_string(d.SkavID), cmd, outcome);
                 };
                 try {
                   Reply done = Reply::OK(execute(d, t, cmd, args.Get<std::string>("args")));
                   audit("ok");
                   return done;
                 } catch (...) {
                   audit("failed");
                   throw;
                 }
               }}));
  Register(api, {&router});
}

}  // namespace orvo::telop
