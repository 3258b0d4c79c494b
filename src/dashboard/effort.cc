// Deployment effort: a device's calendar of reported and silent days, and a network's effort
// per device and day as a CSV download.

#include "status/effort.h"

#include "core/format.h"
#include "core/localtime.h"
#include "dashboard/csv.h"
#include "dashboard/internal.h"
#include "endpoint/api.h"
#include "model/json_text.h"
#include "storage/store.h"
#include "users/access.h"

namespace orvo::dashboard::detail {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::CheckResult;
using endpoint::Handler;
using endpoint::Json;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;

// Days of an export, at most.
constexpr int64_t kMaxDays = 400;

// "YYYY-MM-DD" of a YYYYMMDD day.
std::string dashed(std::string_view day) {
  std::string out;
  out.append(day.substr(0, 4)).append("-").append(day.substr(4, 2)).append("-");
  return out.append(day.substr(6));
}

// "HH:MM:SS" of seconds since midnight, each part at least two digits.
std::string clock(int64_t seconds) {
  std::string out;
  for (int64_t part : {seconds / 3600, seconds / 60 % 60, seconds % 60}) {
    if (!out.empty()) out += ':';
    if (part >= 0 && part < 10) out += '0';
    out += std::to_string(part);
  }
  return out;
}

// A day as YYYYMMDD that exists on the calendar.
CheckResult checkDay(const std::any& value) {
  const std::string& text = std::any_cast<const std::string&>(value);
  bool ok = text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos;
  try {
    ok = ok && DayText(DayStart(text) * 1000) == text;
  } catch (const std::exception&) {
    ok = false;
  }
  return ok ? CheckResult::Pass() : CheckResult::Fail("%[2]s不是合法的日期", text);
}

// The local days from `days` - 1 days ago to today.
std::vector<std::string> lastDays(int64_t days) {
  const int64_t today = LocalMidnight(NowMs() / 1000);
  return status::daysBetween(DayText((LocalMidnight(today - (days - 1) * 86400 + 43200)) * 1000),
                             DayText(today * 1000));
}

// The device's calendar, as JSON text one level deep (Reply::OKText).
std::string calendar(storage::Operator& db, int64_t id, int64_t days) {
  status::device d = storage::getDevice(id, db);
  if (d.ID == 0) Raise(ErrorKind::kNotFound, "设备'%d'不存在", id);
  std::string out;
  out.reserve(256 * days);  // a day's entry takes about as much
  model::JsonText w(out, 1);
  w.BeginObject().Key("id").Int(d.ID).Key("ident").Int(d.SkavID).Key("type").String(d.Category);
  w.Key("days").BeginArray();
  status::visitEffort(db, {d}, lastDays(days), [&](const status::device&, const auto& effort) {
    for (const status::EffortDay& e : effort) {
      w.BeginObject().Key("date").String(dashed(e.date)).Key("reported").Bool(e.reported);
      for (const auto& [key, at] : {std::pair("first", &e.first), std::pair("last", &e.last)}) {
        w.Key(key);
        if (*at) {
          w.String(clock(**at));
        } else {
          w.Null();
        }
      }
      w.Key("shots");
      if (e.shots) {
        w.Int(*e.shots);
      } else {
        w.Null();
      }
      w.Key("uploads").Int(e.uploads).Key("problems").BeginArray();
      for (const std::string& p : e.problems) w.String(p);
      w.EndArray().EndObject();
    }
    return true;
  });
  w.EndArray().EndObject();
  return out;
}

// The days of an export from `from` to `to`. A range that is reversed or longer than kMaxDays is
// refused from its two dates, before any day is listed.
std::vector<std::string> exportDays(const std::string& from, const std::string& to) {
  if (to < from) Raise(ErrorKind::kInvalidInput, "结束日期%s早于开始日期%s", to, from);
  if (status::daysSpanned(from, to) > kMaxDays)
    Raise(ErrorKind::kInvalidInput, "日期范围最多%d天", kMaxDays);
  return status::daysBetween(from, to);
}

void effortCsv(storage::Operator& db, ResponseWriter& w, const std::string& network,
               const std::vector<std::string>& days) {
  status::devices devs;
  for (status::device& d : status::detail::deviceRows(
           db, " WHERE d.network=?", std::vector<storage::Value>{network}, status::Clock::now()))
    devs.push_back(std::move(d));

  CsvWriter csv(w, Sprintf("effort-%s-%s-%s.csv", network, days.front(), days.back()));
  csv.Text("ident").Text("alias").Text("type").Text("category").Text("date").Text("reported");
  csv.Text("first_report").Text("last_report").Text("shots").Text("uploads").Text("problems");
  if (!csv.EndRow()) return;
  status::visitEffort(db, devs, days, [&](const status::device& d, const auto& effort) {
    for (const status::EffortDay& e : effort) {
      csv.Number(d.SkavID).Text(d.UserSN).Text(d.Type).Text(d.Category).Text(dashed(e.date));
      csv.Number(int64_t{e.reported});
      if (e.first)
        csv.Text(clock(*e.first));
      else
        csv.Empty();
      if (e.last)
        csv.Text(clock(*e.last));
      else
        csv.Empty();
      if (e.shots)
        csv.Number(*e.shots);
      else
        csv.Empty();
      if (e.reported)
        csv.Number(e.uploads);
      else
        csv.Empty();
      csv.Words(e.problems);
      if (!csv.EndRow()) return false;
    }
    return true;
  });
}

}  // namespace

void registerEffort(endpoint::Router& router, const endpoint::GuardAction& guard,
                    const std::shared_ptr<storage::Operator>& db,
                    std::shared_ptr<Exports> exports) {
  auto token = [] { return Param::Text("t").Help("访问令牌"); };

  auto cal = endpoint::New("/api/device/calendar/{id}");
  cal->Handle(Handler("GET")
                  .Help("获取设备每日工作日历")
                  .WithParams({token(), Param::Int("id").Default(0).Help("设备ID"),
                               Param::Int("days")
                                   .Default(90)
                                   .ValueBetween(1, kMaxDays, "1~400")
                                   .Help("天数（到今天为止）")})
                  .Actions({guard, [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                              return Reply::OKText(calendar(*db, args.Get<int64_t>("id"),
                                                            args.Get<int64_t>("days")));
                            }}));
  endpoint::Register(cal, {&router});

  auto effort = endpoint::New("/api/network/effort/{name}");
  effort->Handle(
      Handler("GET")
          .Help("导出网络设备每日工作记录（CSV）")
          .WithParams({token(), Param::Text("name").Help("网络名称加.csv"),
                       Param::Text("from").IsRequired().Rule(checkDay, "YYYYMMDD").Help("开始日期"),
                       Param::Text("to").IsRequired().Rule(checkDay, "YYYYMMDD").Help("结束日期")})
          .Actions({guard, [db, exports](Args& args, ResponseWriter& w, Request&) -> ActionResult {
                      const std::vector<std::string> days =
                          exportDays(args.Get<std::string>("from"), args.Get<std::string>("to"));
                      const ExportSlot slot(*exports);
                      std::shared_ptr<storage::Operator> op = db;
                      const std::string network = csvNetwork(*op, args.Get<std::string>("name"));
                      effortCsv(*op, w, network, days);
                      users::Audit(args, "export", network, "",
                                   Sprintf("effort %s-%s", days.front(), days.back()), "ok");
                      return std::monostate{};
                    }}));
  endpoint::Register(effort, {&router});
}

}  // namespace orvo::dashboard::detail
