// The visit endpoints: a device's and a network's visits, entering, editing, confirming,
// dismissing and deleting them, and the trip list.

#include <charconv>
#include <cmath>
#include <regex>
#include <set>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "logger/logger.h"
#include "storage/store.h"
#include "users/access.h"
#include "visits/internal.h"
#include "visits/trip.h"
#include "visits/visits.h"

namespace orvo::visits {

namespace {

using detail::Json;
using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;

constexpr const char* kPurposes[] = {"deploy", "service", "retrieve"};

// Characters (not bytes) of a UTF-8 text.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A yes/no field: "" clears it; raises 400 for anything but 1/0, true/false, yes/no.
std::optional<int64_t> yesNo(const std::string& name, const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text == "1" || text == "true" || text == "yes") return 1;
  if (text == "0" || text == "false" || text == "no") return 0;
  throw Reply::Msg(400, "%s应为1或0", name);
}

// A percentage 0 to 100: "" clears it.
std::optional<double> percent(const std::string& name, const std::string& text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0 ||
      v > 100)
    throw Reply::Msg(400, "%s应为0到100之间的数", name);
  return v;
}

// The time of a visit: milliseconds, or local "YYYY-MM-DDTHH:MM" (":SS" may follow), as a
// browser's date-time field sends it; between 2000 and the end of today.
int64_t visitTime(const std::string& text, int64_t now_ms) {
  static const std::regex kLocal(R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?)");
  std::smatch m;
  int64_t ms = -1;
  if (!text.empty() && text.size() <= 15 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    ms = std::stoll(text);
  } else if (std::regex_match(text, m, kLocal) &&
             forecast::DayNumber(m.str(1) + m.str(2) + m.str(3))) {
    const int h = std::stoi(m.str(4)), min = std::stoi(m.str(5));
    const int sec = m[6].matched ? std::stoi(m.str(6)) : 0;
    if (h < 24 && min < 60 && sec < 60)
      ms = (DayStart(m.str(1) + m.str(2) + m.str(3)) + h * 3600 + min * 60 + sec) * 1000;
  }
  if (ms < 0) throw Reply::Msg(400, "时间应为YYYY-MM-DDTHH:MM或毫秒时间戳");
  if (ms < DayStart("20000101") * 1000 || DayText(ms) > DayText(now_ms))
    throw Reply::Msg(400, "时间%s不在2000年至今天之间", LocalDateTime(ms));
  return ms;
}

// The datasheet fields a request may set, as declared and as stored.
const std::vector<Param>& fieldParams() {
  static const std::vector<Param> kFields = {
      Param::Text("at").Help("访问时间：YYYY-MM-DDTHH:MM（本地）或毫秒时间戳"),
      Param::Text("purpose").Help("目的：deploy、service或retrieve"),
      Param::Text("crew").Help("人员"),
      Param::Text("batteries_replaced").Help("是否更换电池：1或0，空为未填"),
      Param::Text("sd_replaced").Help("是否更换SD卡：1或0，空为未填"),
      Param::Text("sd_pct").Help("到达时SD卡已用百分比0~100"),
      Param::Text("battery_pct").Help("到达时电量百分比0~100"),
      Param::Text("working_arrival").Help("到达时相机是否工作：1或0"),
      Param::Text("working_departure").Help("离开时相机是否工作：1或0"),
      Param::Text("damage").Help("损坏情况"),
      Param::Text("notes").Help("备注"),
      Param::Text("clear").Help("要清空的字段，逗号分隔（空值的参数视为未填写）")};
  return kFields;
}

// The fields of the request as column assignments ("col=?") and their values: the fields the
// request carries a value for, and those `clear` names emptied (the framework drops empty values,
// so a form that leaves a field empty names it there). Raises 400 for a value out of its rules.
void fieldsOf(const Args& args, int64_t now_ms, std::string& set,
              std::vector<storage::Value>& values) {
  auto assign = [&](const char* column, storage::Value v) {
    set += set.empty() ? "" : ",";
    set += std::string(column) + "=?";
    values.push_back(std::move(v));
  };
  auto text = [&](const char* name) { return args.Get<std::string>(name); };
  auto optional = [](auto v) { return v ? storage::Value(*v) : storage::Value(); };
  if (args.Has("at")) {
    const int64_t at = visitTime(text("at"), now_ms);
    assign("at", at);
    assign("date", DayText(at));
  }
  if (args.Has("purpose")) {
    const std::string p = text("purpose");
    if (std::find(std::begin(kPurposes), std::end(kPurposes), p) == std::end(kPurposes))
      throw Reply::Msg(400, "目的应为deploy、service或retrieve");
    assign("purpose", p);
  }
  for (const auto& [name, limit] :
       {std::pair<const char*, size_t>{"crew", 255}, {"damage", 255}, {"notes", 4000}}) {
    if (!args.Has(name)) continue;
    const std::string v(http::TrimSpace(text(name)));
    if (characters(v) > limit) throw Reply::Msg(400, "%s不能超过%d个字符", name, limit);
    assign(name, v);
  }
  for (const char* name :
       {"batteries_replaced", "sd_replaced", "working_arrival", "working_departure"}) {
    if (args.Has(name)) assign(name, optional(yesNo(name, text(name))));
  }
  for (const char* name : {"sd_pct", "battery_pct"}) {
    if (args.Has(name)) assign(name, optional(percent(name, text(name))));
  }
  static const std::set<std::string> kTexts = {"crew", "damage", "notes"};
  static const std::set<std::string> kNullable = {
      "batteries_replaced", "sd_replaced", "working_arrival",
      "working_departure",  "sd_pct",      "battery_pct"};
  for (const std::string& raw : args.GetCSV("clear")) {
    const std::string name(http::TrimSpace(raw));
    if (name.empty()) continue;
    if (!kTexts.count(name) && !kNullable.count(name))
      throw Reply::Msg(400, "不能清空字段%s", name);
    if (args.Has(name)) throw Reply::Msg(400, "字段%s既有值又要清空", name);
    assign(name.c_str(), kTexts.count(name) ? storage::Value(std::string()) : storage::Value());
  }
}

// The visit `id` (404 when there is none).
storage::Record visitRow(storage::Operator& db, int64_t id) {
  auto rows = storage::FetchRows(storage::Query(db, "SELECT * FROM orvo_visits WHERE id=?", id));
  if (rows.empty()) throw Reply::Msg(404, "访问记录'%d'不存在", id);
  return std::move(rows.front());
}

// The caller of a write; 403 when it passed without signing in (nobody to keep).
std::string writer(const users::Guard& guard, const Args& args, const Request& r) {
  std::string who = users::CallerOf(guard, args, r);
  if (who.empty()) throw Reply::Msg(403, "请先登录");
  return who;
}

// Refuses a change of visit `row` unless the caller is a ranger of its network: 404, as for no
// such visit, when the caller does not see the network, 403 (kept in the audit log) otherwise.
void mayChange(const Args& args, const storage::Record& row, std::string_view what) {
  const users::Scope& scope = users::ScopeOf(args);
  const std::string network = row.Str("network");
  if (!scope.Sees(network)) throw Reply::Msg(404, "访问记录'%d'不存在", row.Int("id"));
  if (!scope.May(users::Right::kRanger, network)) {
    users::Audit(args, "visit", network, row.Str("skavid"),
                 Sprintf("%s visit %d", what, row.Int("id")), "refused 403");
    throw Reply::Msg(403, "权限不足：需要ranger角色");
  }
}

int64_t todayOf(const forecast::Moment& now, int64_t* ms = nullptr) {
  const int64_t at = status::msOf(now ? now() : status::Clock::now());
  if (ms) *ms = at;
  return *forecast::DayNumber(DayText(at));
}

model::device mustDevice(storage::Operator& db, int64_t id) {
  model::device d = storage::getDevice(id, db);
  if (d.ID == 0) Raise(ErrorKind::kNotFound, "设备'%d'不存在", id);
  return d;
}

// A day parameter "YYYYMMDD" as a day count; `fallback` when empty.
int64_t dayParam(const Args& args, const char* name, int64_t fallback) {
  const std::string text = args.Get<std::string>(name);
  if (text.empty()) return fallback;
  const auto day = forecast::DayNumber(text);
  if (!day) throw Reply::Msg(400, "%s应为YYYYMMDD格式的日期", name);
  return *day;
}

Json listJson(const storage::Rows& rows) {
  Json out = Json::array();
  for (const storage::Record& r : storage::FetchRows(rows)) out.push_back(detail::VisitJson(r));
  return out;
}

}  // namespace

namespace detail {

Json VisitJson(const storage::Record& r) {
  auto flag = [&](const char* c) -> Json {
    const auto& v = r.at(c);
    return v ? Json(*v != "0") : Json();
  };
  auto number = [&](const char* c) -> Json {
    const auto& v = r.at(c);
    return v ? Json(r.Float64(c)) : Json();
  };
  const std::string date = r.Str("date");
  Json swaps = Json::array();
  if (const auto& s = r.at("swaps"); s && !s->empty()) {
    Json parsed = Json::parse(*s, nullptr, false);
    if (parsed.is_array()) swaps = std::move(parsed);
  }
  return {{"id", r.Int("id")},
          {"network", r.Str("network")},
          {"ident", r.Int("skavid")},
          {"at", r.Int("at")},
          {"date", date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2)},
          {"purpose", r.Str("purpose")},
          {"state", r.Str("state")},
          {"crew", r.Str("crew")},
          {"batteries_replaced", flag("batteries_replaced")},
          {"sd_replaced", flag("sd_replaced")},
          {"sd_pct", number("sd_pct")},
          {"battery_pct", number("battery_pct")},
          {"working_arrival", flag("working_arrival")},
          {"working_departure", flag("working_departure")},
          {"damage", r.Str("damage")},
          {"notes", r.Str("notes")},
          {"entered_by", r.Str("entered_by")},
          {"proposed", r.Int("proposed") != 0},
          {"reason", r.Str("reason")},
          {"swaps", std::move(swaps)},
          {"updated", r.Int("updated")}};
}

}  // namespace detail

void RegisterVisits(endpoint::Router& router, const users::Guard& guard, storage::DB db,
                    std::shared_ptr<status::DeviceCache> devices, forecast::Settings forecast,
                    Settings settings, forecast::Moment now) {
  Assert(db != nullptr, "RegisterVisits: no server database");
  const endpoint::GuardAction guarded = guard.Action();
  auto fs = std::make_shared<const forecast::Settings>(forecast);
  auto withFields = [](Handler& h) -> Handler& {
    for (const Param& p : fieldParams()) h.WithParams({p});
    return h;
  };

  auto device = endpoint::New("/api/device/visits/{id}");
  device->Handle(
      Handler("GET")
          .Help("获取设备的访问记录（含其基站的访问），新的在前")
          .WithParams({Param::Int("id").Help("设备ID"),
                       Param::Int("limit").Default(100).ValueBetween(1, 1000, "1~1000")})
          .Actions({guarded, [db, fs, now](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      const model::device d = mustDevice(*db, args.Get<int64_t>("id"));
                      const auto network = detail::DevicesOf(*db, d.Network);
                      // The page shows what the rows tell as of now: the device's swaps, and for a
                      // station those of the cameras its visits cover.
                      std::vector<model::device> own = {d};
                      if (d.Category == "station")
                        for (const auto& [skavid, c] : network)
                          if (c.Parent == d.SkavID && c.Category != "station") own.push_back(c);
                      int64_t ms = 0;
                      const int64_t today = todayOf(now, &ms);
                      Propose(*db, own, today, *fs, ms);
                      const model::device& at = detail::VisitedAt(d, network);
                      return Reply::OK(listJson(storage::Query(
                          *db,
                          "SELECT * FROM orvo_visits WHERE network=? AND skavid IN (?,?) ORDER BY "
                          "at DESC,id DESC LIMIT ?",
                          d.Network, std::to_string(d.SkavID), std::to_string(at.SkavID),
                          args.Get<int64_t>("limit"))));
                    }}));
  endpoint::Register(device, {&router});

  auto network = endpoint::New("/api/network/visits/{name}");
  network->Handle(
      Handler("GET")
          .Help("获取网络在日期范围内的访问记录")
          .WithParams({Param::Text("name").Help("网络名称"),
                       Param::Text("from").Help("开始日期YYYYMMDD，默认结束前89天"),
                       Param::Text("to").Help("结束日期YYYYMMDD，默认今天"),
                       Param::Text("state")
                           .ValueIsOneOf({"", "proposed", "confirmed", "dismissed"},
                                         "proposed、confirmed或dismissed")
                           .Help("状态，空为全部")})
          .Actions({guarded, [db, now](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      const std::string name = args.Get<std::string>("name");
                      if (!storage::Scan(storage::Query(
                              *db, "SELECT 1 FROM orvo_networks WHERE name=?", name)))
                        Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
                      const int64_t to = dayParam(args, "to", todayOf(now));
                      const int64_t from = dayParam(args, "from", to - 89);
                      if (from > to) return Reply::Msg(400, "开始日期晚于结束日期");
                      if (to - from > 366) return Reply::Msg(400, "日期范围不能超过一年");
                      const std::string state = args.Get<std::string>("state");
                      return Reply::OK(listJson(storage::Query(
                          *db,
                          "SELECT * FROM orvo_visits WHERE network=? AND date BETWEEN ? AND ? AND "
                          "(?='' OR state=?) ORDER BY date,at,id",
                          name, forecast::DayKey(from), forecast::DayKey(to), state, state)));
                    }}));
  endpoint::Register(network, {&router});

  auto visit = endpoint::New("/api/visit");
  visit->Handle(
      withFields(
          Handler("POST")
              .Help("录入访问记录")
              .WithParams({Param::Int("device").IsRequired().Help("设备ID（基站访问含其下相机）")}))
          .Actions(
              {guarded, [db, guard, now](Args& args, ResponseWriter&, Request& r) -> ActionResult {
                 const std::string who = writer(guard, args, r);
                 const model::device d = mustDevice(*db, args.Get<int64_t>("device"));
                 if (!args.Has("at")) return Reply::Msg(400, "请填写访问时间");
                 int64_t ms = 0;
                 todayOf(now, &ms);
                 std::string set;
                 std::vector<storage::Value> values;
                 fieldsOf(args, ms, set, values);
                 for (storage::Value v :
                      {storage::Value(d.Network), storage::Value(std::to_string(d.SkavID)),
                       storage::Value(who), storage::Value(ms)})
                   values.push_back(std::move(v));
                 const int64_t id =
                     storage::Exec(*db,
                                   "INSERT INTO orvo_visits SET " + set +
                                       ",network=?,skavid=?,state='confirmed',entered_by=?,"
                                       "updated=?",
                                   std::span<const storage::Value>(values))
                         .LastInsertId();
                 logger::Log("visit {{id}} to {{skavid}} of {{network}} entered by {{who}}", "id",
                             id, "skavid", d.SkavID, "network", d.Network, "who", who);
                 users::Audit(args, "visit", d.Network, std::to_string(d.SkavID),
                              Sprintf("entered visit %d", id), "ok");
                 return Reply::OK(detail::VisitJson(visitRow(*db, id)));
               }}));
  visit->Handle(
      Handler("DELETE")
          .Help("删除访问记录")
          .WithParams({Param::Int("id").IsRequired().Help("访问记录ID")})
          .Actions(
              {guarded, [db, guard](Args& args, ResponseWriter&, Request& r) -> ActionResult {
                 const std::string who = writer(guard, args, r);
                 const int64_t id = args.Get<int64_t>("id");
                 const storage::Record row = visitRow(*db, id);
                 mayChange(args, row, "deleted");
                 if (storage::Exec(*db, "DELETE FROM orvo_visits WHERE id=?", id).RowsAffected() ==
                     0)
                   return Reply::Msg(404, "访问记录'%d'不存在", id);
                 logger::Log("visit {{id}} deleted by {{who}}", "id", id, "who", who);
                 users::Audit(args, "visit", row.Str("network"), row.Str("skavid"),
                              Sprintf("deleted visit %d", id), "ok");
                 return Reply(200);
               }}));
  endpoint::Register(visit, {&router});

  // Edit, confirm and dismiss: the fields of the request written to visit `id` when its state
  // is one of `from`; `to` (empty: unchanged) becomes its state, and the caller its writer
  // when the state changes.
  struct Change {
    const char* path;
    const char* help;
    std::vector<std::string> from;
    std::string to;
    bool fields;
  };
  for (const Change& c :
       {Change{"/api/visit/edit", "修改访问记录", {"proposed", "confirmed"}, "", true},
        Change{"/api/visit/confirm",
               "确认推测的访问（可同时填写记录）",
               {"proposed"},
               "confirmed",
               true},
        Change{"/api/visit/dismiss", "忽略推测的访问", {"proposed"}, "dismissed", false}}) {
    auto ep = endpoint::New(c.path);
    Handler h("POST");
    h.Help(c.help).WithParams({Param::Int("id").IsRequired().Help("访问记录ID")});
    if (c.fields) withFields(h);
    ep->Handle(h.Actions(
        {guarded, [db, guard, now, c](Args& args, ResponseWriter&, Request& r) -> ActionResult {
           const std::string who = writer(guard, args, r);
           const int64_t id = args.Get<int64_t>("id");
           const std::string what = c.path + 11;  // "edit", "confirm", "dismiss"
           mayChange(args, visitRow(*db, id), what);
           int64_t ms = 0;
           todayOf(now, &ms);
           std::string set;
           std::vector<storage::Value> values;
           if (c.fields) fieldsOf(args, ms, set, values);
           if (!c.to.empty()) {
             set += set.empty() ? "state=?,entered_by=?" : ",state=?,entered_by=?";
             values.emplace_back(c.to);
             values.emplace_back(who);
           }
           set += set.empty() ? "updated=?" : ",updated=?";
           values.emplace_back(ms);
           values.emplace_back(id);
           std::string states;
           for (const std::string& s : c.from) {
             states += states.empty() ? "?" : ",?";
             values.emplace_back(s);
           }
           const int64_t n = storage::Exec(*db,
                                           "UPDATE orvo_visits SET " + set +
                                               " WHERE id=? AND state IN (" + states + ")",
                                           std::span<const storage::Value>(values))
                                 .RowsAffected();
           const storage::Record row = visitRow(*db, id);
           if (n == 0 && std::find(c.from.begin(), c.from.end(), row.Str("state")) == c.from.end())
             return Reply::Msg(409, "访问记录状态为%s，不能%s", row.Str("state"), c.help)
                 .WithData(detail::VisitJson(row));
           logger::Log("visit {{id}}: {{what}} by {{who}}", "id", id, "what", what, "who", who);
           users::Audit(args, "visit", row.Str("network"), row.Str("skavid"),
                        Sprintf("%s visit %d", what, id), "ok");
           return Reply::OK(detail::VisitJson(row));
         }}));
    endpoint::Register(ep, {&router});
  }

  RegisterTrip(router, guarded, db, std::move(devices), fs, settings, now);
}

}  // namespace orvo::visits
