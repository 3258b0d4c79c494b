// Device and network charts, and the hourly network history behind the network charts.

#include <cmath>
#include <set>

#include "collection/a2_collector.h"
#include "core/format.h"
#include "core/localtime.h"
#include "core/task.h"
#include "dashboard/internal.h"
#include "logger/logger.h"
#include "storage/store.h"
#include "users/guard.h"

namespace orvo::dashboard {
namespace detail {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Json;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;

// A chart value, written by its 32-bit shortest form; whole numbers without a fraction.
Json chartValue(float v) {
  const double d = std::stod(FormatFloat(v, 32));
  if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

// One chart: two line series over day labels, with the value axis they need.
struct chartData {
  std::vector<std::string> x;
  std::vector<float> y[2];
  std::vector<std::string> legend;
};

// The value axis [lower, upper] of the two series.
std::pair<int64_t, int64_t> scope(const chartData& c) {
  float lo = 999999, hi = -99999;
  for (const auto& series : c.y) {
    for (float v : series) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  const int64_t l = static_cast<int64_t>(lo), h = static_cast<int64_t>(hi);
  int64_t lower, upper;
  if (hi - lo > 20) {
    upper = h / 10 * 10 + 10, lower = l / 10 * 10 - 10;
  } else if (hi - lo < 5) {
    upper = h + 1, lower = l - 1;
  } else {
    upper = h / 5 * 5 + 5, lower = l / 5 * 5 - 5;
  }
  return {std::max<int64_t>(lower, 0), upper};
}

Json toJson(const chartData& c) {
  Json out = Json::object();
  out["chart"] = {"line", "line"};
  out["x"] = c.x;
  Json y = Json::array();
  for (const auto& series : c.y) {
    Json s = Json::array();
    for (float v : series) s.push_back(chartValue(v));
    y.push_back(std::move(s));
  }
  out["y"] = std::move(y);
  out["legend"] = c.legend;
  auto [lower, upper] = scope(c);
  out["range"] = {lower, upper};
  return out;
}

// "20240501" as "2024/05/01".
std::string label(const std::string& date) {
  if (date.size() < 6) return date;
  return date.substr(0, 4) + "/" + date.substr(4, 2) + "/" + date.substr(6);
}

struct dayRow {
  std::string label;
  collection::a2Heartbeats props;
};

// The device's daily rows, oldest first; keys a row lacks read as zero and a row that cannot
// be decoded reads as all zero.
std::vector<dayRow> deviceDays(storage::Operator& db, int64_t id) {
  std::vector<dayRow> out;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db, "SELECT props,date FROM orvo_heartbeats WHERE device_id=? ORDER BY date", id))) {
    dayRow row{label(r.Str("date")), {}};
    try {
      collection::from_json(nlohmann::json::parse(r.Str("props")), row.props);
    } catch (const std::exception&) {
      row.props = {};
    }
    out.push_back(std::move(row));
  }
  return out;
}

chartData batteryChart(const std::vector<dayRow>& days, bool camera) {
  chartData c;
  c.legend = camera ? std::vector<std::string>{"低电量", "高电量"}
                    : std::vector<std::string>{"低电压", "高电压"};
  for (const dayRow& d : days) {
    const collection::Daily& v = camera ? d.props.power : d.props.voltage;
    c.x.push_back(d.label);
    c.y[0].push_back(v.Low(1));
    c.y[1].push_back(v.High(1));
  }
  return c;
}

// Photos and videos taken per stored day; a counter that went down was reset, so the day
// shows its counters as they are.
chartData shotChart(const std::vector<dayRow>& days) {
  chartData c;
  c.legend = {"图片拍摄数", "视频拍摄数"};
  const collection::a2Heartbeats* prev = nullptr;
  for (const dayRow& d : days) {
    const auto& p = d.props;
    c.x.push_back(d.label);
    if (!prev || p.photo_num < prev->photo_num) {
      c.y[0].push_back(static_cast<float>(p.photo_num));
      c.y[1].push_back(static_cast<float>(p.video_num));
    } else {
      c.y[0].push_back(static_cast<float>(p.photo_num - prev->photo_num));
      c.y[1].push_back(static_cast<float>(p.video_num - prev->video_num));
    }
    prev = &p;
  }
  return c;
}

Json chartList(std::initializer_list<std::pair<const char*, const char*>> charts) {
  Json out = Json::array();
  for (const auto& [name, desc] : charts) out.push_back({{"name", name}, {"desc", desc}});
  return out;
}

Reply deviceTrend(storage::Operator& db, int64_t id, const std::string& chart) {
  const std::string category = storage::getDevice(id, db).Category;
  const bool camera = category == "camera", station = category == "station";
  if (chart.empty()) {
    if (camera)
      return Reply::OK(chartList({{"power", "电量"}, {"power_sheet", "电量和累计拍摄数量关系图"}}));
    if (station) return Reply::OK(chartList({{"power", "电压"}}));
    return Reply::OK(Json::array());
  }
  if (chart == "power") {
    if (!camera && !station) return Reply::Msg(400, "不是合法的设备类型");
    return Reply::OK(toJson(batteryChart(deviceDays(db, id), camera)));
  }
  if (chart == "power_sheet") {
    if (!camera) return Reply::Msg(400, "只有相机支持此类图表");
    auto days = deviceDays(db, id);
    return Reply::OK(Json{toJson(batteryChart(days, true)), toJson(shotChart(days))});
  }
  return Reply::Msg(400, "'%s'不是合法的图表类型", chart);
}

Reply networkTrend(storage::Operator& db, const std::string& net, const std::string& chart) {
  if (chart.empty()) return Reply::OK(chartList({{"lost", "失联设备数"}}));
  if (net.empty()) return Reply::Msg(400, "网络标识不能为空");
  if (chart != "lost") return Reply::Msg(400, "'%s'不是合法的图表类型", chart);
  chartData c;
  c.legend = {"基站失联数", "相机失联数"};
  std::set<std::string> labels;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db, "SELECT prop,val,date FROM orvo_net_hist WHERE net=? ORDER BY date", net))) {
    const std::string prop = r.Str("prop");
    const int series = prop == "LOST_STATION" ? 0 : prop == "LOST_CAMERA" ? 1 : -1;
    if (series < 0) continue;
    float v = 0;
    try {
      size_t used = 0;
      const std::string text = r.Str("val");
      v = std::stof(text, &used);
      if (used != text.size()) v = 0;
    } catch (const std::exception&) {
      v = 0;
    }
    c.y[series].push_back(v);
    labels.insert(label(r.Str("date")));
  }
  c.x.assign(labels.begin(), labels.end());
  if (c.x.size() != c.y[0].size() || c.x.size() != c.y[1].size())
    Raise("数据出错了,数据长度对不上");
  return Reply::OK(toJson(c));
}

}  // namespace

void registerTrends(endpoint::Router& router, const storage::OperatorSource& db) {
  auto token = [] { return Param::Text("t").Help("访问令牌"); };
  auto chart = [] { return Param::Text("chart").Help("图表名称"); };

  auto device = endpoint::New("/api/device/trend/{id}");
  device->Handle(Handler("GET")
                     .Help("获取设备状态历史数据")
                     .WithParams({token(), Param::Int("id").Help("设备ID"), chart()})
                     .Actions({users::ValidateToken,
                               [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                                 return deviceTrend(*need(db), args.Get<int64_t>("id"),
                                                    args.Get<std::string>("chart"));
                               }}));
  endpoint::Register(device, {&router});

  auto network = endpoint::New("/api/network/trend");
  network->Handle(Handler("GET")
                      .Help("获取设备状态历史数据")
                      .WithParams({token(), Param::Text("net").Help("网络标识"), chart()})
                      .Actions({users::ValidateToken,
                                [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                                  return networkTrend(*need(db), args.Get<std::string>("net"),
                                                      args.Get<std::string>("chart"));
                                }}));
  endpoint::Register(network, {&router});
}

}  // namespace detail

int64_t recordNetworkHistory(storage::Operator& handlerDB, storage::Operator& serverDB,
                             std::string_view today) {
  std::vector<storage::Record> rows;
  for (const storage::Record& r :
       storage::FetchRows(storage::Query(handlerDB, "SELECT name FROM orvo_networks"))) {
    const std::string net = r.Str("name");
    int64_t stations = 0, cameras = 0;
    for (const status::device& d : detail::networkDevices(serverDB, net, std::string(today))) {
      if (!d.Errors.count("lost_contact")) continue;
      if (d.Category == "station") ++stations;
      if (d.Category == "camera") ++cameras;
    }
    for (const auto& [prop, n] :
         {std::pair("LOST_STATION", stations), std::pair("LOST_CAMERA", cameras)}) {
      rows.push_back(
          {{"net", net}, {"prop", prop}, {"val", std::to_string(n)}, {"date", std::string(today)}});
    }
  }
  if (rows.empty()) return 0;
  storage::ReplaceRows(handlerDB, "orvo_net_hist", rows);
  return static_cast<int64_t>(rows.size());
}

void startNetworkHistory(std::string_view name, storage::DB handlerDB, storage::DB server,
                         std::chrono::milliseconds first_delay) {
  StartBackground("network history " + std::string(name), first_delay, [handlerDB, server] {
    Assert(server != nullptr, "network history: no server database configured");
    recordNetworkHistory(*handlerDB, *server, DayText(NowMs()));
    return std::chrono::milliseconds(std::chrono::hours(1));
  });
}

}  // namespace orvo::dashboard
