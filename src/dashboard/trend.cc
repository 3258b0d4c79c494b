// Device and network charts, and the hourly network history behind the network charts.

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/format.h"
#include "core/localtime.h"
#include "core/task.h"
#include "dashboard/internal.h"
#include "endpoint/api.h"
#include "logger/logger.h"
#include "model/json_number.h"
#include "model/json_text.h"
#include "model/props_text.h"
#include "storage/store.h"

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

// One chart: two line series over day labels, with the value axis they need.
struct chartData {
  std::vector<std::string> x;
  // y[0] goes with legend[0] and y[1] with legend[1]; each series needs one value per entry of x,
  // and the chart builders below have to keep the three in step.
  std::vector<float> y[2];
  std::vector<std::string> legend;
};

// The value axis [lower, upper] of the two series.
std::pair<int64_t, int64_t> scope(const chartData& c) {
  float lo = 999999, hi = -99999;
  for (const auto& series : c.y) {
    for (float v : series) {
      // With the running value as first argument, std::min and std::max return it whenever the
      // comparison is false, so a NaN in a row leaves both ends alone. Swapping the arguments
      // would let the NaN in.
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // Stored rows may hold any float: the axis ends stay within ±1e15 (NaN reads 0), so the
  // rounding below cannot overflow.
  auto whole = [](float v) { return model::TruncInt64(std::clamp<double>(v, -1e15, 1e15)); };
  const int64_t l = whole(lo), h = whole(hi);
  int64_t lower, upper;
  // The spread picks the step. From 12 to 47 it is 35, so the axis runs from 12/10*10-10 = 0 to
  // 47/10*10+10 = 50. From 21 to 33 it is 12, and steps of five give 15 to 35. From 3 to 5 the
  // ends just move by one, to 2 and 6.
  if (hi - lo > 20) {
    upper = h / 10 * 10 + 10, lower = l / 10 * 10 - 10;
  } else if (hi - lo < 5) {
    upper = h + 1, lower = l - 1;
  } else {
    upper = h / 5 * 5 + 5, lower = l / 5 * 5 - 5;
  }
  // Stepping down can pass zero: a lowest value of 3 with steps of ten gives -10, which is raised
  // to 0 here.
  return {std::max<int64_t>(lower, 0), upper};
}

// Writes a chart at the depth of `w`.
void writeChart(model::JsonText& w, const chartData& c) {
  w.BeginObject();
  w.Key("chart").BeginArray().String("line").String("line").EndArray();
  w.Key("x").BeginArray();
  for (const std::string& x : c.x) w.String(x);
  w.EndArray();
  w.Key("y").BeginArray();
  for (const auto& series : c.y) {
    w.BeginArray();
    for (float v : series) w.Float32(v);
    w.EndArray();
  }
  w.EndArray();
  w.Key("legend").BeginArray();
  for (const std::string& l : c.legend) w.String(l);
  w.EndArray();
  auto [lower, upper] = scope(c);
  w.Key("range").BeginArray().Int(lower).Int(upper).EndArray();
  w.EndObject();
}

// The reply text of one chart, or of several in a list.
std::string chartText(std::initializer_list<chartData> charts) {
  // Room for every label and value on its own indented line, so that the text grows at once.
  size_t lines = 16;
  for (const chartData& c : charts) lines += c.x.size() + c.y[0].size() + c.y[1].size() + 16;
  std::string out;
  out.reserve(lines * 24);
  model::JsonText w(out, 1);
  if (charts.size() == 1) {
    writeChart(w, *charts.begin());
  } else {
    w.BeginArray();
    for (const chartData& c : charts) writeChart(w, c);
    w.EndArray();
  }
  return out;
}

Reply chartReply(std::initializer_list<chartData> charts) {
  return Reply::OKText(chartText(charts));
}

// "20240501" as "2024/05/01".
std::string label(std::string_view date) {
  if (date.size() < 6) return std::string(date);
  std::string out;
  out.reserve(date.size() + 2);
  return out.append(date.substr(0, 4))
      .append("/")
      .append(date.substr(4, 2))
      .append("/")
      .append(date.substr(6));
}

struct dayRow {
  std::string label;
  model::a2Heartbeats props;
};

// A device as its charts need it: its category ("" for an id that matches no device) and its
// daily rows, oldest first; keys a row lacks read as zero and a row that cannot be decoded reads
// as all zero. The category comes with the rows, in one statement.
struct chartDevice {
  std::string category;
  std::vector<dayRow> days;
};
chartDevice deviceDays(storage::Operator& db, int64_t id) {
  chartDevice out;
  storage::QueryEach(
      db,
      [&](storage::RowView r) {
        if (out.days.empty()) out.category = r[2].value_or("");
        dayRow& d = out.days.emplace_back();
        d.label = label(r[0].value_or(""));
        if (!model::ReadPropsText(r[1].value_or(""), d.props)) d.props = {};
      },
      "SELECT h.date,h.props,(SELECT category FROM orvo_devices WHERE id=?) FROM "
      "orvo_heartbeats h WHERE h.device_id=? ORDER BY h.date",
      id, id);
  if (out.days.empty()) out.category = storage::getDevice(id, db).Category;
  return out;
}

// The flag selects both the legend and the field read, power for a camera and voltage otherwise.
// The low value goes to the first series and the high one to the second, in legend order.
chartData batteryChart(const std::vector<dayRow>& days, bool camera) {
  chartData c;
  c.legend = camera ? std::vector<std::string>{"低电量", "高电量"}
                    : std::vector<std::string>{"低电压", "高电压"};
  for (const dayRow& d : days) {
    const model::Daily& v = camera ? d.props.power : d.props.voltage;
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
  // Points into days, which stays unchanged during the loop, so the pointer remains valid from one
  // round to the next.
  const model::a2Heartbeats* prev = nullptr;
  for (const dayRow& d : days) {
    const auto& p = d.props;
    c.x.push_back(d.label);
    // Photo counters of 100, 130 and 5 on three days chart as 100, 30 and 5: the first day has
    // nothing to subtract, and the third is below its predecessor.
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

ActionResult deviceTrend(storage::Operator& db, int64_t id, const std::string& chart) {
  if (chart.empty()) {
    const std::string category = storage::getDevice(id, db).Category;
    if (category == "camera")
      return Reply::OK(chartList({{"power", "电量"}, {"power_sheet", "电量和累计拍摄数量关系图"}}));
    if (category == "station") return Reply::OK(chartList({{"power", "电压"}}));
    return Reply::OK(Json::array());
  }
  if (chart != "power" && chart != "power_sheet")
    Raise(ErrorKind::kInvalidInput, "'%s'不是合法的图表类型", chart);
  const chartDevice d = deviceDays(db, id);
  const bool camera = d.category == "camera", station = d.category == "station";
  if (chart == "power") {
    if (!camera && !station) Raise(ErrorKind::kInvalidInput, "不是合法的设备类型");
    return chartReply({batteryChart(d.days, camera)});
  }
  if (!camera) Raise(ErrorKind::kInvalidInput, "只有相机支持此类图表");
  return chartReply({batteryChart(d.days, true), shotChart(d.days)});
}

// A history value as a 32-bit float: 0 unless the whole text is one. The counts the task writes
// (up to 18 digits) at once, as strtof rounds them.
float countOf(std::string_view text) {
  int64_t n = 0;
  if (!text.empty() && text.size() <= 18 &&
      std::from_chars(text.data(), text.data() + text.size(), n).ptr == text.data() + text.size() &&
      text[0] != '-') {
    return static_cast<float>(n);
  }
  try {
    size_t used = 0;
    const std::string val(text);
    const float v = std::stof(val, &used);
    return used == val.size() ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The network chart "lost" of `net` from its history rows.
std::string lostChart(storage::Operator& db, const std::string& net) {
  chartData c;
  c.legend = {"基站失联数", "相机失联数"};
  std::string labelled;  // the date of the last label
  storage::QueryEach(
      db,
      [&](storage::RowView r) {
        const std::string_view prop = r[0].value_or("");
        const int series = prop == "LOST_STATION" ? 0 : prop == "LOST_CAMERA" ? 1 : -1;
        if (series < 0) return;
        c.y[series].push_back(countOf(r[1].value_or("")));
        // Two rows a day: a label for each run of rows of one date.
        const std::string_view date = r[2].value_or("");
        if (c.x.empty() || date != labelled) {
          c.x.push_back(label(date));
          labelled = date;
        }
      },
      "SELECT prop,val,date FROM orvo_net_hist WHERE net=? ORDER BY date", net);
  // The labels in ascending order, each once (the rows come by date: mostly sorted already).
  if (!std::is_sorted(c.x.begin(), c.x.end())) std::sort(c.x.begin(), c.x.end());
  c.x.erase(std::unique(c.x.begin(), c.x.end()), c.x.end());
  if (c.x.size() != c.y[0].size() || c.x.size() != c.y[1].size())
    Raise("数据出错了,数据长度对不上");
  return chartText({c});
}

// The network charts, kept between requests with the stamp (orvo_net_hist_stamp) of the
// network's history rows they were made from. The history pass raises a network's stamp in the
// transaction that writes its rows, and the stamp is read before the rows, so a chart kept under
// the stamp that stands now is the one the rows make. Rows written by anything else (a hand edit,
// an older version of the service during an upgrade) show once the kept chart is a minute old;
// a network without a stamp has nothing kept. Thread-safe.
class KeptCharts {
 public:
  explicit KeptCharts(Moment now) : now_(std::move(now)) {}

  std::string lost(storage::Operator& db, const std::string& net) {
    int64_t stamp = 0;
    if (!storage::Scan(
            storage::Query(db, "SELECT stamp FROM orvo_net_hist_stamp WHERE net=?", net), stamp))
      return lostChart(db, net);
    const status::Clock::time_point now = now_();
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(net);
      if (it != kept_.end() && it->second.stamp == stamp && now >= it->second.at &&
          now - it->second.at < std::chrono::minutes(1))
        return it->second.text;
    }
    std::string text = lostChart(db, net);
    std::lock_guard lock(mu_);
    kept_[net] = {stamp, now, text};
    return text;
  }

 private:
  struct Kept {
    int64_t stamp = 0;
    status::Clock::time_point at;  // when it was made
    std::string text;
  };
  const Moment now_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;  // by network; guarded by mu_
};

ActionResult networkTrend(storage::Operator& db, KeptCharts* kept, const std::string& net,
                          const std::string& chart) {
  if (chart.empty()) return Reply::OK(chartList({{"lost", "失联设备数"}}));
  if (net.empty()) Raise(ErrorKind::kInvalidInput, "网络标识不能为空");
  if (chart != "lost") Raise(ErrorKind::kInvalidInput, "'%s'不是合法的图表类型", chart);
  return Reply::OKText(kept ? kept->lost(db, net) : lostChart(db, net));
}

}  // namespace

void registerTrends(endpoint::Router& router, const endpoint::GuardAction& guard,
                    const std::shared_ptr<storage::Operator>& db, Moment keep) {
  std::shared_ptr<KeptCharts> kept;
  if (keep) kept = std::make_shared<KeptCharts>(std::move(keep));
  auto token = [] { return Param::Text("t").Help("访问令牌"); };
  auto chart = [] { return Param::Text("chart").Help("图表名称"); };

  auto device = endpoint::New("/api/device/trend/{id}");
  device->Handle(Handler("GET")
                     .Help("获取设备状态历史数据")
                     .WithParams({token(), Param::Int("id").Help("设备ID"), chart()})
                     .Actions({guard, [db](Args& args, ResponseWriter&, Request&) -> ActionResult {
                                 return deviceTrend(*db, args.Get<int64_t>("id"),
                                                    args.Get<std::string>("chart"));
                               }}));
  endpoint::Register(device, {&router});

  auto network = endpoint::New("/api/network/trend");
  network->Handle(Handler("GET")
                      .Help("获取设备状态历史数据")
                      .WithParams({token(), Param::Text("net").Help("网络标识"), chart()})
                      .Actions({guard,
                                [db, kept](Args& args, ResponseWriter&, Request&) -> ActionResult {
                                  return networkTrend(*db, kept.get(), args.Get<std::string>("net"),
                                                      args.Get<std::string>("chart"));
                                }}));
  endpoint::Register(network, {&router});
}

}  // namespace detail

namespace {

// The two history rows of one network and day.
void appendHistory(std::vector<storage::Record>& rows, const std::string& net, std::string_view day,
                   int64_t stations, int64_t cameras) {
  // Both rows are written even when a count is zero, since networkTrend needs a value in each
  // series for every day. The prop names must match the ones it looks for, and the counts are
  // stored as text that it parses back.
  for (const auto& [prop, n] :
       {std::pair("LOST_STATION", stations), std::pair("LOST_CAMERA", cameras)}) {
    rows.push_back(
        {{"net", net}, {"prop", prop}, {"val", std::to_string(n)}, {"date", std::string(day)}});
  }
}

// Replaces `rows` of orvo_net_hist and raises the stamp of each network among them, in one
// transaction (see KeptCharts).
void writeHistory(storage::Pool& db, const std::vector<storage::Record>& rows) {
  std::vector<std::string> nets;
  for (const storage::Record& r : rows) nets.push_back(r.Str("net"));
  std::sort(nets.begin(), nets.end());
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  storage::InTx(db, "network history", [&](storage::Tx& tx) {
    storage::ReplaceRows(tx, "orvo_net_hist", rows);
    storage::ExecRows(
        tx, "INSERT INTO orvo_net_hist_stamp (net,stamp)", 2, nets.size(),
        [&](size_t i, std::vector<storage::Value>& args) {
          args.emplace_back(nets[i]);
          args.emplace_back(int64_t{1});
        },
        " ON DUPLICATE KEY UPDATE stamp=stamp+1");
  });
}

std::vector<std::string> networkNames(storage::Operator& db) {
  std::vector<std::string> names;
  for (const storage::Record& r :
       storage::FetchRows(storage::Query(db, "SELECT name FROM orvo_networks"))) {
    names.push_back(r.Str("name"));
  }
  return names;
}

// The history rows of the past `day` as its last hourly pass would have found them: a device
// counts as lost when the newest of its daily rows up to that day was last updated so long
// before the day's end that its contact level is "lost".
std::vector<storage::Record> pastHistory(const std::vector<std::string>& names,
                                         storage::Operator& serverDB, const std::string& day) {
  const status::Clock::time_point end{std::chrono::seconds(DayStart(day) + 86400)};
  std::map<std::string, std::pair<int64_t, int64_t>> lost;  // network to stations, cameras
  // Grouping by device yields one row each, so a device counts once however many daily rows it
  // has. The join leaves out a device with no row up to that day, so it is not counted as lost.
  storage::FetchRow(
      storage::Query(serverDB,
                     "SELECT d.network,d.category,MAX(h.updated) AS last FROM orvo_devices d "
                     "JOIN orvo_heartbeats h ON h.device_id=d.id WHERE h.date<=? "
                     "GROUP BY d.id,d.network,d.category",
                     day),
      [&](storage::Record& r) {
        const model::TimeMs last{std::chrono::milliseconds(r.Int("last"))};
        if (status::contactLevel(last, end) != 2) return true;
        auto& [stations, cameras] = lost[r.Str("network")];
        if (r.Str("category") == "station") ++stations;
        if (r.Str("category") == "camera") ++cameras;
        return true;
      });
  std::vector<storage::Record> rows;
  for (const std::string& net : names) {
    // Indexing creates a pair of zeros for a network without lost devices, so it still gets its
    // two rows. Networks found in the query but absent from names are not written.
    auto [stations, cameras] = lost[net];
    appendHistory(rows, net, day, stations, cameras);
  }
  return rows;
}

}  // namespace

int64_t recordNetworkHistory(storage::Pool& handlerDB, storage::Operator& serverDB,
                             std::string_view today) {
  std::vector<storage::Record> rows;
  for (const std::string& net : networkNames(handlerDB)) {
    int64_t stations = 0, cameras = 0;
    for (const status::device& d :
         detail::networkDevices(serverDB, nullptr, net, std::string(today))) {
      if (!d.Errors.count("lost_contact")) continue;
      if (d.Category == "station") ++stations;
      if (d.Category == "camera") ++cameras;
    }
    appendHistory(rows, net, today, stations, cameras);
  }
  if (rows.empty()) return 0;
  writeHistory(handlerDB, rows);
  return static_cast<int64_t>(rows.size());
}

int64_t fillNetworkHistory(storage::Pool& handlerDB, storage::Operator& serverDB,
                           std::string_view today, int days) {
  const std::vector<std::string> names = networkNames(handlerDB);
  if (names.empty()) return 0;
  const std::string first = DayText((DayStart(today) - int64_t{days} * 86400 + 43200) * 1000);
  const char* kDays = "SELECT DISTINCT date FROM %s WHERE date>=? AND date<? ORDER BY date";
  std::set<std::string> charted;
  for (const storage::Record& r : storage::FetchRows(
           storage::Query(handlerDB, Sprintf(kDays, "orvo_net_hist"), first, std::string(today))))
    charted.insert(r.Str("date"));
  int64_t filled = 0;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           serverDB, Sprintf(kDays, "orvo_heartbeats"), first, std::string(today)))) {
    const std::string day = r.Str("date");
    if (charted.count(day)) continue;
    writeHistory(handlerDB, pastHistory(names, serverDB, day));
    ++filled;
  }
  return filled;
}

void startNetworkHistory(Background& loops, std::string_view name, storage::DB handlerDB,
                         storage::DB server, std::chrono::milliseconds first_delay,
                         std::chrono::milliseconds every) {
  if (server == nullptr) {
    logger::Log("network history {{name}}: no server database configured, not recorded", "name",
                name);
    return;
  }
  loops.Start(
      "network history " + std::string(name), first_delay,
      [handlerDB, server, first_delay, every, name = std::string(name)] {
        const std::string today = DayText(NowMs());
        if (int64_t days = fillNetworkHistory(*handlerDB, *server, today, 30)) {
          logger::Log(
              "network history {{name}}: filled {{days}} past days from the stored daily "
              "rows",
              "name", name, "days", days);
        }
        // Until the networks are known there is nothing to record: try again soon.
        if (recordNetworkHistory(*handlerDB, *server, today) == 0) return first_delay;
        return every;
      },
      every);
}

}  // namespace orvo::dashboard
