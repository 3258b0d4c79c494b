// The networks overview, one network's head and its device tree.

#include "core/format.h"
#include "core/localtime.h"
#include "dashboard/csv.h"
#include "dashboard/internal.h"
#include "status/device_cache.h"
#include "status/summary.h"
#include "status/topology.h"
#include "users/access.h"

namespace orvo::dashboard::detail {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Json;
using endpoint::Param;
using endpoint::Reply;
using http::Request;
using http::ResponseWriter;
using status::InfoItem;
using status::InfoLink;

// Where the endpoints take devices from: the kept devices of `cache`, measured against `now`;
// or, with `load` set or without a cache, that loader.
struct Source {
  Cache cache;
  DeviceLoader load;
  Moment now;
};

// The kept devices for today and yesterday; null when `src` loads devices otherwise.
std::shared_ptr<const status::KeptNetworks> kept(const Source& src) {
  if (src.load || !src.cache) return nullptr;
  return src.cache->Networks({today(), yesterday()}, src.now());
}

// The kept network `name` for today and yesterday, and whether `src` takes devices from kept
// ones: otherwise (no cache, or a loader) nothing is read.
std::pair<std::shared_ptr<const status::KeptNetwork>, bool> kept(const Source& src,
                                                                 const std::string& name) {
  if (src.load || !src.cache) return {nullptr, false};
  return {src.cache->Network({today(), yesterday()}, name, src.now()), true};
}

// The tree and waifs of a kept network (none: empty), with the time part added at `now`.
std::pair<status::devices, status::devices> keptTree(const status::KeptNetwork* net,
                                                     status::Clock::time_point now) {
  if (!net) return {};
  std::pair<status::devices, status::devices> out{net->tree, net->waifs};
  status::applyTime(out.first, now);
  status::applyTime(out.second, now);
  return out;
}

// The loader of `src` (none: the set-wise one, through the cache when there is one).
DeviceLoader loaderOf(const Source& src) {
  if (src.load) return src.load;
  return
      [cache = src.cache](storage::Operator& op, const std::vector<std::string>& days,
                          const status::deviceFilter& filter, const status::NetworkDevices& visit) {
        if (cache) return cache->Visit(days, filter, visit);
        status::visitDevicesOn(op, days, filter, visit);
      };
}

// The devices of `network` for each of `days`.
std::vector<status::devices> networkDays(storage::Operator& db, const Source& src,
                                         const std::string& network,
                                         const std::vector<std::string>& days) {
  std::vector<status::devices> out(days.size());
  loaderOf(src)(db, days, {.Network = network},
                [&](const std::string& net, std::vector<status::devices>& lists) {
                  if (net == network) out = std::move(lists);
                });
  return out;
}

// A network's station and camera items, from its devices of today and yesterday; an item
// whose count text is empty is not shown.
struct CategoryItems {
  InfoItem stations, cameras;
  bool hasStations = false, hasCameras = false;
};

// `tree` is the Topology of `now`; with `at`, the devices are kept without their time part.
CategoryItems categoryItems(const status::devices& tree, const status::devices& now,
                            const status::devices& then,
                            std::optional<status::Clock::time_point> at) {
  auto item = [&](const char* category, const char* format) {
    auto counts = status::Count(tree, category, at);
    auto [count, state] = status::cnts(counts[category], counts["lost_contact"]);
    return std::pair(infoLine(count.empty() ? "" : Sprintf(format, count), state, 0),
                     !count.empty());
  };
  CategoryItems out;
  std::tie(out.stations, out.hasStations) =
      item("station", "<span class=\"fgray\"\n\t\t\t    >基站（%s）</span>");
  std::tie(out.cameras, out.hasCameras) =
      item("camera", "<span class=\"fgray\"\n\t\t\t    >相机（%s）</span>");
  for (const status::device* d : status::NewErrors(now, then, at)) {
    if (d->Category == "camera") out.cameras.level = 2;
    if (d->Category == "station") out.stations.level = 2;
  }
  return out;
}

Json overview(storage::Operator& db, const Source& src, const users::Scope& scope) {
  struct Net {
    std::string name, title;
  };
  std::vector<Net> nets;
  for (const storage::Record& r : storage::FetchRows(
           storage::Query(db, "SELECT * FROM orvo_networks WHERE hidden=0 ORDER BY seq"))) {
    if (!scope.Sees(r.Str("name"))) continue;
    std::string alias = r.Str("alias");
    nets.push_back({r.Str("name"), alias.empty() ? r.Str("title") : alias});
  }
  std::vector<InfoItem> list{infoLine("网络总数", static_cast<int64_t>(nets.size())),
                             infoLine("失联网络", 0), infoSeparator()};
  std::vector<InfoLink> lost;
  // Every network's devices of both days, read at once and summed up a network at a time.
  std::map<std::string, CategoryItems> items;
  std::function<int(const std::string&)> ooc;
  if (auto nets = kept(src)) {
    const status::Clock::time_point now = src.now();
    for (const auto& [net, n] : *nets) {
      items[net] = categoryItems(n->tree, n->days[0], n->days[1], now);
    }
    ooc = [nets, now](const std::string& name) {
      auto it = nets->find(name);
      return it == nets->end() ? 0 : status::netOOC(*it->second, now);
    };
  } else {
    loaderOf(src)(db, {today(), yesterday()}, {},
                  [&](const std::string& net, std::vector<status::devices>& days) {
                    auto [tree, waifs] = status::Topology(days[0]);
                    items[net] = categoryItems(tree, days[0], days[1], std::nullopt);
                  });
    ooc = [&](const std::string& name) { return status::netOOC(db, name); };
  }
  for (const Net& n : nets) {
    InfoLink link{n.title, "./network.html?network=" + PercentEncoded(n.name)};
    InfoItem net = infoLine(n.title, n.name);
    net.links = {link};
    if (ooc(n.name) == 2) {
      net.level = 2;
      lost.push_back(link);
    }
    CategoryItems& c = items[n.name];
    list.push_back(std::move(net));
    for (auto [it, shown] : {std::pair(&c.stations, c.hasStations), {&c.cameras, c.hasCameras}}) {
      if (!shown) continue;
      it->links = {link};
      list.push_back(std::move(*it));
    }
    list.push_back(infoSeparator());
  }
  if (!lost.empty()) {
    list[1].data = static_cast<int64_t>(lost.size());
    list[1].level = 2;
    list[1].links = std::move(lost);
  }
  return list;
}

// The "alerts" line of a device with problems that are new since yesterday.
InfoItem alertItem(const status::device& d) {
  const auto has = [&](const char* code) { return d.Errors.count(code) > 0; };
  std::string icon = status::iconOf(d.Category, d.Type, d.Gen);
  std::string title = Sprintf("<i class=\"bi %s\"></i> %d", icon, d.SkavID);
  std::vector<std::string> marks;
  if (has("low_battery"))
    marks.push_back(Sprintf("<i class=\"bi\n\t\t\t        %s\"></i>", "bi-clipboard2-x"));
  if (has("nb_xfer")) marks.push_back("<i class=\"bi bi-1-circle\"></i>");
  if (has("bad_sd")) {
    marks.push_back("<i class=\"bi bi-3-circle\"></i>");
  } else if (has("low_storage")) {
    marks.push_back("<i class=\"bi bi-2-circle\"></i>");
  }
  if (has("long_queue")) marks.push_back("<i class=\"bi bi-4-circle\"></i>");
  if (has("lost_contact")) {
    title = Sprintf("%s (%s)", title, d.LastHB);
    marks = {Sprintf("<i class=\"bi\n\t\t\t\t    %s\"></i>", "bi-heart-pulse")};
  }
  std::string data;
  for (const std::string& m : marks) data += (data.empty() ? "" : " ") + m;
  InfoItem it = infoLine(title, data);
  it.links = {{title, Sprintf("/device.html?id=%d", d.ID)}};
  return it;
}

Json choice(const char* key, const char* label, const char* icon, const char* level,
            const char* checked) {
  return {{"key", key}, {"label", label}, {"icon", icon}, {"level", level}, {"is_check", checked}};
}

Json networkInfo(storage::Operator& db, const Source& src, const std::string& name) {
  std::string title, alias;
  if (!storage::Scan(storage::Query(db, "SELECT title,alias FROM orvo_networks WHERE name=?", name),
                     title, alias))
    Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
  Json alerts = Json::array();
  std::vector<InfoItem> summary{infoLine("网络ID", name), infoSeparator()};
  auto summarize = [&](const status::devices& tree, const status::devices& waifs,
                       std::optional<status::Clock::time_point> at) {
    for (InfoItem& it : status::netSummarize(tree, waifs, at)) summary.push_back(std::move(it));
  };
  if (auto [net, isKept] = kept(src, name); isKept) {
    const status::Clock::time_point now = src.now();
    if (net) {
      for (const status::device* d : status::NewErrors(net->days[0], net->days[1], now)) {
        status::device shown = *d;
        status::applyTime(shown, now);
        alerts.push_back(alertItem(shown));
      }
      summarize(net->tree, net->waifs, now);
    } else {
      summarize({}, {}, now);
    }
  } else {
    auto days = networkDays(db, src, name, {today(), yesterday()});
    for (const status::device& d : status::NewErrors(days[0], days[1])) {
      alerts.push_back(alertItem(d));
    }
    auto [tree, waifs] = status::Topology(std::move(days[0]));
    summarize(tree, waifs, std::nullopt);
  }
  Json out = Json::object();
  out["name"] = alias.empty() ? title : alias;
  out["alerts"] = std::move(alerts);
  out["types"] = {choice("station", "基站", "bi-router-fill", "0", "1"),
                  choice("camera", "相机", "bi-camera", "0", "1")};
  out["status"] = {choice("normal", "正常", "bi-shield-check", "0", "0"),
                   choice("lost", "失联", "bi-heart-pulse", "2", "1"),
                   choice("power", "电量", "bi-clipboard2-x", "2", "1"),
                   choice("other", "其他", "bi-exclamation-triangle", "1", "1")};
  out["summary"] = summary;
  return out;
}

// The title of the visible network `name`; raises "网络'<name>'不存在" (not found) otherwise.
std::string checkNetwork(const std::string& name, storage::Operator& db) {
  std::string title;
  if (!storage::Scan(
          storage::Query(db, "SELECT title FROM orvo_networks WHERE hidden=0 AND name=?", name),
          title))
    Raise(ErrorKind::kNotFound, "网络'%s'不存在", name);
  return title;
}

// The payload of a network's topology, written as text one level deep (Reply::OKText): a large
// network's tree is megabytes of JSON, too much to build as a JSON tree first.
std::string topology(storage::Operator& db, const Source& src, const std::string& network,
                     const std::vector<std::string>& filter) {
  checkNetwork(network, db);
  status::devices tree, waifs;
  std::shared_ptr<status::DeviceTexts> texts;  // of a kept network, written before
  if (auto [net, isKept] = kept(src, network); isKept) {
    std::tie(tree, waifs) = keptTree(net.get(), src.now());
    if (net) texts = net->texts;
  } else {
    std::tie(tree, waifs) =
        status::Topology(std::move(networkDays(db, src, network, {today()})[0]));
  }
  status::Set<std::string> words(filter.begin(), filter.end());
  const bool cams = words.Has("camera"), stations = words.Has("station");
  const char* category = cams && !stations ? "camera" : stations && !cams ? "station" : "";
  auto counts = status::Count(tree, category);
  status::Filter(tree, words);
  std::string out;
  // About three kilobytes of text per device: grown step by step, megabytes would be copied.
  out.reserve(3072 * (counts["camera"] + counts["station"] + waifs.size()) + 1024);
  model::JsonText w(out, 1);
  auto values = [&](const char* key,
                    std::initializer_list<std::pair<const char*, const char*>> list) {
    w.Key(key).BeginArray();
    for (const auto& [name, count] : list) {
      w.BeginObject().Key("key").String(name).Key("value").String(std::to_string(counts[count]));
      w.EndObject();
    }
    w.EndArray();
  };
  auto devices = [&](const char* key, const status::devices& list) {
    w.Key(key).BeginArray();
    for (const status::device& d : list) {
      if (texts) {
        texts->Write(w, d);
      } else {
        nlohmann::adl_serializer<status::device>::write(w, d);
      }
    }
    w.EndArray();
  };
  w.BeginObject();
  values("types", {{"camera", "camera"}, {"station", "station"}});
  values("status", {{"normal", "normal"},
                    {"lost", "lost_contact"},
                    {"power", "low_battery"},
                    {"other", "warning"}});
  devices("tree", tree);
  devices("waif", waifs);
  w.EndObject();
  return out;
}

// The devices of `name` today with their current evaluation, in the order of the device list.
status::devices todaysDevices(storage::Operator& db, const Source& src, const std::string& name) {
  if (auto [net, isKept] = kept(src, name); isKept) {
    if (!net) return {};
    status::devices out = net->days[0];
    status::applyTime(out, src.now());
    return out;
  }
  return networkDays(db, src, name, {today()})[0];
}

// The device list of a network as CSV: one row per device of today, the values the device pages
// show.
void exportCsv(storage::Operator& db, const Source& src, ResponseWriter& w,
               const std::string& segment) {
  const std::string name = csvNetwork(db, segment);
  const status::devices devs = todaysDevices(db, src, name);
  CsvWriter csv(w, Sprintf("devices-%s-%s.csv", name, today()));
  for (const char* column : {"ident", "alias", "type", "category", "parent", "state", "level",
                             "problems", "last_report", "battery", "free_disk_gb"})
    csv.Text(column);
  if (!csv.EndRow()) return;
  for (const status::device& d : devs) {
    const int level = std::min<int>(d.Level, 2);
    csv.Number(d.SkavID).Text(d.UserSN).Text(d.Type).Text(d.Category).Number(d.Parent);
    csv.Text(level == 0 ? "正常" : level == 1 ? "即将失联" : "失联").Number(int64_t{level});
    csv.Words(d.Errors).Text(LocalDateTime(d.Updated.time_since_epoch().count()));
    const bool lost = d.Errors.count("lost_contact") > 0;
    if (lost) {
      csv.Empty();
    } else if (d.Category == "camera") {
      csv.Number(int64_t{d.Power});
    } else if (d.Category == "station") {
      csv.Number(int64_t{d.Voltage});
    } else {
      csv.Empty();
    }
    if (!lost && d.Category == "camera" && d.DiskCap > 0 && !d.Errors.count("bad_sd")) {
      csv.Number((d.DiskCap - d.DiskUsed) / 1000000, 1);
    } else {
      csv.Empty();
    }
    if (!csv.EndRow()) return;
  }
}

}  // namespace

void registerOverview(endpoint::Router& router, const endpoint::GuardAction& guard,
                      const std::shared_ptr<storage::Operator>& db, Cache cache,
                      DeviceLoader loader, Moment moment, std::shared_ptr<Exports> exports) {
  const Source load{std::move(cache), std::move(loader), std::move(moment)};
  auto token = [] { return Param::Text("t").Help("访问令牌"); };

  auto networks = endpoint::New("/api/networks");
  networks->Handle(
      Handler("GET")
          .Help("获取网络概览")
          .WithParams({token()})
          .Actions({guard, [db, load](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      return Reply::OK(overview(*db, load, users::ScopeOf(args)));
                    }}));
  endpoint::Register(networks, {&router});

  auto info = endpoint::New("/api/network/info/{name}");
  info->Handle(
      Handler("GET")
          .Help("获取单个网络下设备的汇总信息")
          .WithParams({token(), Param::Text("name").Help("网络名称")})
          .Actions({guard, [db, load](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      return Reply::OK(networkInfo(*db, load, args.Get<std::string>("name")));
                    }}));
  endpoint::Register(info, {&router});

  auto topo = endpoint::New("/api/topology");
  topo->Handle(
      Handler("GET")
          .Help("获取基本信息")
          .WithParams({token(), Param::Text("network").Default("").Help("网络名称"),
                       Param::Text("filter").Default("").Help("筛选属性（CSV格式）")})
          .Actions({guard, [db, load](Args& args, ResponseWriter&, Request&) -> ActionResult {
                      return Reply::OKText(topology(*db, load, args.Get<std::string>("network"),
                                                    args.GetCSV("filter")));
                    }}));
  endpoint::Register(topo, {&router});

  auto exported = endpoint::New("/api/network/export/{name}");
  exported->Handle(
      Handler("GET")
          .Help("导出网络设备状态（CSV）")
          .WithParams({token(), Param::Text("name").Help("网络名称加.csv")})
          .Actions(
              {guard, [db, load, exports](Args& args, ResponseWriter& w, Request&) -> ActionResult {
                 const ExportSlot slot(*exports);
                 exportCsv(*db, load, w, args.Get<std::string>("name"));
                 const std::string name = args.Get<std::string>("name");
                 users::Audit(args, "export", name.substr(0, name.size() - 4), "", "devices", "ok");
                 return std::monostate{};
               }}));
  endpoint::Register(exported, {&router});
}

}  // namespace orvo::dashboard::detail
