// The device pages: children, detail and alias, the query over today's devices, and the
// ignore list.

#include "core/format.h"
#include "core/localtime.h"
#include "dashboard/internal.h"
#include "endpoint/api.h"
#include "model/json_number.h"
#include "status/ignore.h"
#include "status/summary.h"
#include "status/topology.h"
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
using status::device;
using status::InfoItem;

// A shot count: whole numbers without a fraction.
Json count(double v) { return model::WholeNumber<Json>(v); }

std::string kb(int64_t count, int64_t bytes) { return Sprintf("%d/%dKB", count, bytes / 1024); }

// The upload line and one line per kind that has files.
void uploadLines(const device& d, std::vector<InfoItem>& info) {
  info.push_back(infoLine("24小时上传", kb(d.Uploads.Count, d.Uploads.Bytes)));
  if (!d.Uploads.Items) return;
  for (const auto& u : *d.Uploads.Items) {
    if (u.Count > 0)
      info.push_back(infoLine(Sprintf("&nbsp;&nbsp;%s", u.Type), kb(u.Count, u.Bytes)));
  }
}

void categoryLines(const device& d, std::vector<InfoItem>& info) {
  const bool lost = d.Errors.count("lost_contact") > 0;
  if (d.Category == "camera") {
    if (lost) {
      for (const char* label : {"24小时拍摄", "24小时上传", "上传通道", "电量"})
        info.push_back(infoLine(label, "-"));
      return;
    }
    const double photo = d.Shoots.Photo > 0 ? d.Shoots.Photo : 0;
    const double video = d.Shoots.Video > 0 ? d.Shoots.Video : 0;
    info.push_back(infoLine("24小时拍摄", count(photo + video)));
    if (video > 0) info.push_back(infoLine("&nbsp;&nbsp;视频", count(video)));
    if (photo > 0) info.push_back(infoLine("&nbsp;&nbsp;图片", count(photo)));
    uploadLines(d, info);
    const std::string& chan = d.Uploads.Chan;
    info.push_back(chan == "nb"   ? infoLine("上传通道", "窄带", 2)
                   : chan == "wb" ? infoLine("上传通道", "宽带")
                                  : infoLine("上传通道", "未知"));
    info.push_back(infoLine("电量", d.Power, d.Power < 20 ? 2 : 1));
    const int diskLevel = d.Errors.count("low_storage") || d.Errors.count("bad_sd") ? 2 : 1;
    if (d.Errors.count("bad_sd")) {
      info.push_back(infoLine("磁盘状态", "损坏", diskLevel));
    } else {
      info.push_back(infoLine(
          "磁盘(可用/总容量)",
          Sprintf("%0.1fG / %0.1fG", (d.DiskCap - d.DiskUsed) / 1000000, d.DiskCap / 1000000),
          diskLevel));
    }
  } else if (d.Category == "station") {
    if (lost) {
      info.push_back(infoLine("24小时上传", "-"));
      info.push_back(infoLine("基站电压", "-"));
      return;
    }
    uploadLines(d, info);
    info.push_back(infoLine("基站电压", d.Voltage));
  }
}

Json deviceInfo(storage::Operator& db, status::DeviceCache* cache, int64_t id,
                status::Clock::time_point now) {
  std::optional<device> found;
  for (auto& [net, list] : loadDevices(db, cache, "", {.ID = id})) {
    for (device& d : list) {
      if (d.ID == id) found = std::move(d);
    }
  }
  if (!found || found->SkavID == 0) Raise(ErrorKind::kNotFound, "设备'%d'不存在", id);
  const device& d = *found;
  int64_t parent = 0;
  storage::Rows rows =
      storage::Query(db, "SELECT id FROM orvo_devices WHERE skavid=?", std::to_string(d.Parent));
  if (!rows.rows.empty() && rows.rows[0][0]) parent = std::stoll(*rows.rows[0][0]);

  std::vector<InfoItem> info{infoLine("别名", d.UserSN.empty() ? "未设置" : d.UserSN)};
  if (d.Parent > 0) info.push_back(infoLine("上级基站", d.Parent));
  info.push_back(infoLine("序列号", d.Serial, 0));
  info.push_back(infoSeparator());
  categoryLines(d, info);
  info.push_back(infoSeparator());
  const int level = std::min<int>(d.Level, 2);
  info.push_back(infoLine("在线状态",
                          level == 0   ? "正常"
                          : level == 1 ? "即将失联"
                                       : "失联",
                          level));
  info.push_back(infoLine("最后心跳时间", LocalDateTime(d.Updated.time_since_epoch().count()), 0));

  Json out = Json::object();
  out["network"] = d.Network;
  out["parent"] = parent;
  out["ident"] = d.SkavID;
  out["type"] = d.Category;
  out["gen"] = d.Gen;
  out["info"] = info;
  out["cmd"] = d.Category == "station" && d.Gen == 2;
  out["ignore"] = status::ignoreTopology(d.SkavID, db, now);
  return out;
}

// Splits "0,2" into the set of contact levels; "%[2]s不是合法的状态" for an item that is not
// 0, 1 or 2.
CheckResult parseLevels(const std::any& value) {
  const std::string& text = std::any_cast<const std::string&>(value);
  status::Set<int64_t> levels;
  size_t i = 0;
  while (true) {
    size_t comma = text.find(',', i);
    std::string item = text.substr(i, comma == std::string::npos ? comma : comma - i);
    if (item != "0" && item != "1" && item != "2")
      return CheckResult::Fail("%[2]s不是合法的状态", item);
    levels.Add(item[0] - '0');
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return CheckResult::Replace(levels);
}

Json queryDevices(storage::Operator& db, status::DeviceCache* cache, const Args& args) {
  status::deviceFilter f;
  f.Gen = static_cast<int>(args.Get<int64_t>("gen"));
  f.Serial = args.Get<std::string>("sn");
  f.Network = args.Get<std::string>("network");
  f.Type = args.Get<std::string>("type");
  f.Updated = std::max<int64_t>(args.Get<int64_t>("since"), 0);
  // Without `status` every contact level qualifies.
  auto given = args.Gets<status::Set<int64_t>>("status");
  const status::Set<int64_t> levels = given.empty() ? status::Set<int64_t>{0, 1, 2} : given.front();
  Json out = Json::array();
  const users::Scope& scope = users::ScopeOf(args);
  for (auto& [net, list] : loadDevices(db, cache, "", f)) {
    if (!scope.Sees(net)) continue;
    for (device& d : list) {
      if (levels.Has(d.Level)) out.push_back(std::move(d));
    }
  }
  return out.empty() ? Json() : out;
}

}  // namespace

// An ignore end as `readIgnoreEnd` reads it, replaced by what it read (an empty text gives no
// value).
CheckResult checkIgnoreEnd(const std::any& value) {
  const std::string& text = std::any_cast<const std::string&>(value);
  if (auto end = status::readIgnoreEnd(text)) return CheckResult::Replace(std::move(*end));
  return CheckResult::Fail("%[2]s不是合法的结束时间", text);
}

void registerDevices(endpoint::Router& router, const endpoint::GuardAction& guard,
                     const std::shared_ptr<storage::Operator>& db, Cache cache,
                     const Moment& moment) {
  auto token = [] { return Param::Text("t").Help("访问令牌"); };

  auto children = endpoint::New("/api/device/children");
  children->Handle(
      Handler("GET")
          .Help("获取第一级子设备")
          .WithParams({Param::Int("id").IsRequired(), token(),
                       Param::Int("limit")
                           .Default(10)
                           .ValueBetween(1, 1000, "1~1000")
                           .Help("每页返回最大条数"),
                       Param::Int("page")
                           .Default(1)
                           .ValueGreaterThan(0, "大于0")
                           .Help("返回的页码（从1开始）")})
          .Actions({guard, [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      auto [total, list] = status::getChildren(*db, args.Get<int64_t>("id"),
                                                               args.Get<int64_t>("page"),
                                                               args.Get<int64_t>("limit"));
                      Json out = Json::object();
                      out["total"] = total;
                      out["list"] = Json(list);
                      return Reply::OK(std::move(out));
                    }}));
  endpoint::Register(children, {&router});

  auto info = endpoint::New("/api/device/info/{id}");
  info->Handle(
      Handler("GET")
          .Help("获取设备基本信息")
          .WithParams({token(), Param::Int("id").Default(0).Help("设备ID")})
          .Actions(
              {guard, [db, cache, moment](Args& args, ResponseWriter&, Request&) -> ActionResult {
                 return Reply::OK(deviceInfo(*db, cache.get(), args.Get<int64_t>("id"), moment()));
               }}));
  info->Handle(Handler("POST")
                   .Help("设置设备别名")
                   .WithParams({token(), Param::Int("id").Default(0).Help("设备ID"),
                                Param::Text("usersn").IsRequired().Help("设备别名")})
                   .Actions({guard, [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                               const int64_t id = args.Get<int64_t>("id");
                               // `updated` always changes, so no affected row means no such device.
                               if (storage::Exec(
                                       *db, "UPDATE orvo_devices SET usersn=?,updated=? WHERE id=?",
                                       args.Get<std::string>("usersn"), NowMs(), id)
                                       .RowsAffected() == 0)
                                 Raise(ErrorKind::kNotFound, "设备'%d'不存在", id);
                               users::Audit(args, "alias", "", std::to_string(id),
                                            args.Get<std::string>("usersn"), "ok");
                               return Reply(200);
                             }}));
  endpoint::Register(info, {&router});

  auto query = endpoint::New("/api/device/query");
  query->Handle(
      Handler("GET")
          .Help("查询设备信息")
          .WithParams(
              {Param::Text("sn").Help("设备序列号"), Param::Text("network").Help("网络标识"),
               Param::Text("type").Help("设备类型"),
               Param::Int("gen").ValueIsOneOf({1, 2}, "1=一代设备；2=二代设备").Help("设备版本"),
               Param::Text("status")
                   .Rule(parseLevels, "0=正常；1=异常；2=离线;CSV格式")
                   .Help("设备状态"),
               Param::Int("since").Help("更新时间（毫秒级时间戳）")})
          .Actions({guard, [db, cache](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      return Reply::OK(queryDevices(*db, cache.get(), args));
                    }}));
  endpoint::Register(query, {&router});

  auto ignore = endpoint::New("/api/ignore");
  ignore->Handle(
      Handler("GET")
          .Help("获取忽略设备")
          .WithParams({Param::Text("net").IsRequired().Help("网络标识")})
          .Actions({guard, [db, moment](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      return Reply::OK(
                          Json(status::getIgnores(*db, args.Get<std::string>("net"), moment())));
                    }}));
  ignore->Handle(
      Handler("POST")
          .Help("忽略设备")
          .WithParams({Param::Text("id").IsRequired().Help("SkavID"),
                       Param::Bool("ignore").IsRequired().Help("是否忽略"),
                       Param::Text("until")
                           .Rule(checkIgnoreEnd, "RFC 3339时间或小时数")
                           .Help("忽略结束时间，不填则直到取消")})
          .Actions({guard, [db, moment](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      const bool ignore = args.Get<bool>("ignore");
                      const auto ends = args.Gets<status::IgnoreEnd>("until");
                      std::optional<int64_t> until;
                      if (ignore && !ends.empty()) {
                        const int64_t now = status::msOf(moment());
                        until = ends.front().At(now);
                        if (*until <= now)
                          Raise(ErrorKind::kInvalidInput, "结束时间%s已过", ends.front().text);
                      }
                      status::setIgnore(*db, args.Get<std::string>("id"), ignore, until);
                      users::Audit(args, ignore ? "ignore" : "unignore", "",
                                   args.Get<std::string>("id"),
                                   until ? "until " + LocalDateTime(*until) : "", "ok");
                      return Reply(200);
                    }}));
  endpoint::Register(ignore, {&router});
}

}  // namespace orvo::dashboard::detail
