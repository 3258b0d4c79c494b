#include "testing/platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"

namespace orvo::testing {

namespace {

using storage::Value;
using Rng = std::mt19937_64;

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
// The sun charges panels from 9 o'clock for this many hours a day.
constexpr int kSunHours = 7;

double uniform(Rng& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}
int64_t between(Rng& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}
bool chance(Rng& rng, double p) { return uniform(rng, 0, 1) < p; }

std::string text(int64_t v) { return std::to_string(v); }

// Inserts heartbeats and uploads in one transaction.
void writeActivity(storage::Pool& db, const std::vector<SimDevice>& devices,
                   const std::vector<const SimHeartbeat*>& beats,
                   const std::vector<const SimUpload*>& ups) {
  storage::Tx tx = storage::Begin(db);
  storage::ExecRows(
      tx, "INSERT INTO heartbeat (device_id,props,created)", 3, beats.size(),
      [&](size_t i, std::vector<Value>& args) {
        args.insert(args.end(), {devices[beats[i]->device].id, beats[i]->props, beats[i]->created});
      });
  storage::ExecRows(tx, "INSERT INTO recvlog (props,received,size)", 3, ups.size(),
                    [&](size_t i, std::vector<Value>& args) {
                      const SimUpload& u = *ups[i];
                      nlohmann::json p = {{"skavid", u.skavid}};
                      if (!u.dataType.empty()) {
                        p["data_type"] = u.dataType;
                        p["file"] = Sprintf("%d_%d.%s", u.skavid, u.received, u.dataType);
                      }
                      args.insert(args.end(), {p.dump(), u.received, u.size});
                    });
  tx.Commit();
}

void sortActivity(SimActivity& a) {
  std::stable_sort(
      a.heartbeats.begin(), a.heartbeats.end(),
      [](const SimHeartbeat& x, const SimHeartbeat& y) { return x.created < y.created; });
  std::stable_sort(a.uploads.begin(), a.uploads.end(),
                   [](const SimUpload& x, const SimUpload& y) { return x.received < y.received; });
}

}  // namespace

Platform::Platform(const PlatformOptions& o) : opts_(o), liveRng_(o.seed ^ 0x5deece66dULL) {
  Assert(o.devices > 0 && o.days > 0 && o.intervalMinutes > 0 && o.block > 0,
         "platform: devices, days, interval and block must be positive");
  Rng rng(o.seed);
  end_ = o.endMs > 0 ? o.endMs : NowMs();
  start_ = end_ - o.days * kDayMs;

  // Networks of about 25 devices, each with a root station, a further station for every block
  // of devices (alternately a pistation) and cameras below the station of their block.
  const int nets = std::max(1, (o.devices + 24) / 25);
  for (int n = 0; n < nets; ++n) {
    networks_.push_back({Sprintf("nnr.%d", 6101 + o.firstNetwork + n),
                         Sprintf("第%d保护区", o.firstNetwork + n + 1), 0});
  }
  std::vector<int64_t> blockStation(nets);
  int cameras = 0, stations = 0;
  int64_t habitatNo = 1000 + o.firstNetwork * 1000;
  for (int i = 0; i < o.devices; ++i) {
    const int net = i % nets;
    const int k = i / nets;  // position within the network
    SimDevice d;
    d.id = i + 1;
    d.network = networks_[net].name;
    d.skavid = 86013000000000 + (o.firstNetwork + net + 1) * 100000 + k;
    ++networks_[net].devices;
    if (k % o.block == 0) {
      const int s = stations++;
      d.type = k == 0 || (k / o.block) % 2 == 0 ? "station" : "pistation";
      d.parent = k == 0 ? 0 : blockStation[net];  // further stations relay through the last
      d.name = Sprintf("%s 基站%d", networks_[net].title, k / o.block + 1);
      d.serial = Sprintf("ST2207%06d", i);
      d.freeDisk = s % 5 == 3 ? between(rng, 1200, 3900) : between(rng, 5000, 60000);
      d.silent = k != 0 && s % 4 == 1;
      if (o.faults && s == 2) d.fault = "reboot";
      blockStation[net] = d.skavid;
    } else {
      const int c = cameras++;
      d.type = "camera";
      d.parent = c % 17 == 11 ? 0 : blockStation[net];  // a few are not paired with a station
      d.name = Sprintf("红外相机%d", c + 1);
      if (c % 3 == 0) d.usersn = Sprintf("CAM-%05d", o.firstNetwork * 1000 + c + 1);
      d.habitat = c % 7 == 6 ? Sprintf("H%02d%05d", o.firstNetwork + net + 1, habitatNo++)
                             : Sprintf("H%02d-%05d", o.firstNetwork + net + 1, habitatNo++);
      d.serial = o.malformed && c == 3 ? "" : Sprintf("CM2301%06d", i);
      d.errSd = c % 11 == 4;
      d.fullCard = c % 9 == 7;
      d.narrowBand = c % 5 == 2;
      d.silent = c % 13 == 5;
      // Early cameras that have no other fault of their own.
      if (o.faults) {
        d.fault = c == 8    ? "drain"
                  : c == 9  ? "swap"
                  : c == 10 ? "silent_sensor"
                  : c == 12 ? "moved"
                  : c == 13 ? "clock"
                  : c == 14 ? "storm"
                  : c == 19 ? "reinstalled"
                            : "";
      }
    }
    devices_.push_back(std::move(d));
  }
  networks_.push_back(
      {Sprintf("nnr.%d", 6101 + o.firstNetwork + nets), "未启用保护区", 0});  // no devices

  std::unordered_set<int64_t> taken;  // heartbeat times, kept distinct
  SimActivity history;
  states_.resize(devices_.size());
  int cameraNo = 0, stationNo = 0, silentNo = 0;
  for (size_t di = 0; di < devices_.size(); ++di) {
    const SimDevice& d = devices_[di];
    DeviceState& r = states_[di];
    r.camera = d.type == "camera";
    r.no = r.camera ? cameraNo++ : stationNo++;
    if (r.camera) {
      r.draining = r.no % 6 == 1;
      r.solar = !r.draining && r.no % 4 != 0;
      r.hexCard = r.no % 4 == 3;
      r.battery = r.draining ? uniform(rng, 30, 55) : uniform(rng, 45, 100);
      if (r.draining && r.no % 12 == 7) r.floor = 3 + r.no % 5;     // every other draining one
      r.diskCap = r.no % 2 == 0 ? 31166976 : 62333952;              // KB
      r.diskUsed = d.fullCard ? r.diskCap - between(rng, 0, 20000)  // fills up within a day
                              : static_cast<int64_t>(r.diskCap * uniform(rng, 0.05, 0.6));
      r.photos = between(rng, 0, 5000);
      r.videos = between(rng, 0, 800);
      const double spanDays = static_cast<double>(end_ - start_) / (24 * kHourMs);
      if (d.fault == "drain" || d.fault == "swap") {
        r.solar = r.draining = false;
        r.floor = 0;
        r.battery = std::min(100.0, (d.fault == "drain" ? 40 : 60) + 2 * spanDays);
        if (d.fault == "swap") r.swapAt = std::max(start_, end_ - 3 * 24 * kHourMs);
      } else if (d.fault == "silent_sensor") {
        r.quietFrom = std::max(start_, end_ - 8 * 24 * kHourMs);
      } else if (d.fault == "reinstalled") {
        r.faultFrom = std::max(start_, end_ - 2 * 24 * kHourMs);
      } else if (d.fault == "storm" || d.fault == "moved") {
        r.faultFrom = std::max(start_, LocalMidnight((end_ - 1) / 1000) * 1000);
      }
    } else {
      r.congested = r.no % 3 == 2;
      r.voltage = uniform(rng, 12200, 13200);
      if (d.fault == "reboot")
        r.faultFrom = std::max(start_, LocalMidnight((end_ - 1) / 1000) * 1000);
    }
    r.interval = o.intervalMinutes * 60000 / (r.camera ? 1 : 2);
    if (d.silent) {  // early in the span or half-way, alternately
      const double quiet = silentNo++ % 2 == 0 ? uniform(rng, 0.1, 0.2) : uniform(rng, 0.4, 0.6);
      r.silentFrom = start_ + static_cast<int64_t>((end_ - start_) * quiet);
    }
    r.prev = start_ - 1;  // uploads come after the start
    r.next = start_ + between(rng, 0, r.interval - 1);
    report(di, rng, end_, true, taken, history);
  }
  // Rare uploads: of a type collectors do not count, and without a type.
  if (!history.uploads.empty()) {
    const SimUpload last = history.uploads.back();
    history.uploads.push_back({last.skavid, "other", last.received, 4096});
    history.uploads.push_back({last.skavid, "", last.received, 512});
  }
  sortActivity(history);
  heartbeats_ = std::move(history.heartbeats);
  uploads_ = std::move(history.uploads);
}

void Platform::report(size_t di, Rng& rng, int64_t toMs, bool planted,
                      std::unordered_set<int64_t>& taken, SimActivity& out) {
  const SimDevice& d = devices_[di];
  DeviceState& r = states_[di];
  const int no = r.no;
  auto upload = [&](std::string type, int64_t lo, int64_t hi) {
    out.uploads.push_back(
        {d.skavid, std::move(type), between(rng, r.prev + 1, r.next), between(rng, lo, hi)});
  };
  while (r.next < std::min(toMs, r.silentFrom)) {
    if (!taken.insert(r.next).second) {
      ++r.next;
      continue;
    }
    const int64_t t = r.next;
    const int n = r.n++;
    SimHeartbeat hb;
    hb.device = di;
    hb.created = t;
    const double hours = static_cast<double>(t - r.prev) / kHourMs;
    const int hour = LocalTm(t / 1000).tm_hour;
    const bool sun = hour >= 9 && hour < 9 + kSunHours;
    hb.nbNoise = -between(rng, 95, 118);
    hb.nbRssi = -between(rng, 60, 110);
    hb.nbSnr = between(rng, -6, 22);
    hb.wbNoise = -between(rng, 86, 100);
    hb.uploadChannel = d.narrowBand ? "nb" : "wb";
    nlohmann::json p = {
        {"type", d.type},
        {"parent", text(d.parent)},
        {"serial", d.serial},
        {"uploadChannel", d.narrowBand && no % 2 == 0 ? " nb\t" : hb.uploadChannel},
        {"nbNoise", text(hb.nbNoise)},
        {"lastNbRssi", text(hb.nbRssi)},
        {"lastNbSnr", text(hb.nbSnr)},
        {"wbNoise", text(hb.wbNoise)},
        {"lastWbRssi", text(-between(rng, 50, 95))},
        {"online", "true"},
        {"upTime", text((t - start_) / 1000)},
        {"swVer", "31"},
    };
    // The device clock in seconds: right, or running ahead by up to 20 minutes over the span.
    const int64_t ahead = d.fault == "clock" ? (t - start_) * 20 * 60000 / (end_ - start_) : 0;
    p["rtcTime"] = text((t + ahead) / 1000);
    if (r.camera) {
      int64_t shots = between(rng, 0, sun ? 6 : 2);
      int64_t clips = chance(rng, 0.2) ? 1 : 0;
      if (t >= r.quietFrom) shots = clips = 0;
      if (t >= r.faultFrom && d.fault == "storm") shots = 300;
      for (int64_t s = 0; s < shots; ++s) {
        upload("thumbnail", 8000, 40000);
        if (!d.narrowBand) upload("photo", 250000, 1200000);
      }
      if (clips && !d.narrowBand) upload("video", 1500000, 9000000);
      upload("iot", 120, 600);
      if (chance(rng, 1.0 / 12)) upload("log", 2000, 40000);
      r.photos += shots;
      r.videos += clips;
      if (!d.errSd) {
        r.diskUsed = std::min(r.diskCap, r.diskUsed + shots * between(rng, 300, 900) +
                                             clips * between(rng, 3000, 9000));
      }
      if (!d.fault.empty() && (d.fault == "drain" || d.fault == "swap")) {
        r.battery -= 2 * hours / 24;
        if (t >= r.swapAt) r.battery = 98, r.swapAt = std::numeric_limits<int64_t>::max();
      } else if (r.solar && sun) {
        r.battery += uniform(rng, 1.0, 4.0) * hours;
      } else {
        r.battery -= (r.draining ? uniform(rng, 1.2, 2.2) : uniform(rng, 0.2, 0.8)) * hours;
      }
      r.battery = std::clamp(r.battery, r.floor, 100.0);
      hb.power = std::lround(r.battery);
      hb.photoNum = r.photos;
      hb.videoNum = r.videos;
      hb.diskCap = r.diskCap;
      hb.diskUsed = r.diskUsed;
      p["power"] = text(hb.power);
      p["photoNum"] = text(hb.photoNum);
      p["videoNum"] = text(hb.videoNum);
      p["diskCap"] = r.hexCard ? Sprintf("0x%X", hb.diskCap) : text(hb.diskCap);
      p["diskUsed"] = text(hb.diskUsed);
      p["habitat"] = d.habitat;
      // A camera with a panel reports the hours it charged within the last day: the sun's.
      if (r.solar) p["scTime"] = text(kSunHours);
      p["appVer"] = "V3.2.1, build  2207";
      // Each camera stands at a place of its own, about 200 m from the next.
      const double north = t >= r.faultFrom && d.fault == "moved" ? 0.01 : 0;  // about 1.1 km
      p["latitude"] = Sprintf("%.4f", 30.6612 + 0.002 * (no % 50) + north);
      p["longitude"] = Sprintf("%.4f", 103.0371 + 0.002 * (no / 50));
      // Its installation time, in milliseconds: set up anew two days before the end.
      if (d.fault == "reinstalled")
        p["install_tx"] = text(t >= r.faultFrom ? r.faultFrom : start_ - 30 * 24 * kHourMs);
    } else {
      upload("iot", 120, 600);
      if (chance(rng, 1.0 / 6)) upload("log", 5000, 80000);
      r.voltage += (sun ? uniform(rng, 50, 200) : -uniform(rng, 30, 90)) * hours;
      r.voltage = std::clamp(r.voltage, 11000.0, 14400.0);
      hb.voltage = std::lround(r.voltage);
      hb.queueLen = r.congested ? between(rng, 20, 45) : between(rng, 0, 9);
      p["voltage"] = text(hb.voltage);
      p["queueLen"] = text(hb.queueLen);
      p["name"] = d.name;
      p["freeDisk"] = text(d.freeDisk);
      p["romVer"] = "R1.4.2";
      // A running count: now and then a reboot, at most one a day.
      if (between(rng, 0, 30) == 0 && t - r.rebootedAt > 24 * kHourMs)
        ++r.reboots, r.rebootedAt = t;
      if (t >= r.faultFrom && d.fault == "reboot") ++r.reboots;  // a reboot loop
      p["rebootCount"] = text(r.reboots);
      p["scState"] = sun ? "1" : "0";
      p["scTime"] = text(kSunHours);
    }
    if (no == 1 && n % 10 == 4) {
      // A short status beacon: five properties, the battery reading among them.
      const char* reading = r.camera ? "power" : "voltage";
      hb.kind = HeartbeatKind::kMinimal;
      hb.photoNum = hb.videoNum = hb.diskCap = hb.diskUsed = hb.queueLen = 0;
      hb.nbNoise = hb.nbRssi = hb.nbSnr = hb.wbNoise = 0;
      hb.uploadChannel.clear();
      p = {{"type", d.type},
           {"serial", d.serial},
           {"online", "true"},
           {"parent", text(d.parent)},
           {reading, p[reading]}};
    } else if (opts_.malformed && no == 1 && n % 10 == 9) {
      hb.kind = HeartbeatKind::kSparse;
      p = {{"type", d.type}, {"serial", d.serial}, {"online", "true"}, {"upTime", "1"}};
    } else if (planted && opts_.malformed && r.camera && no == 2 && (n == 2 || n == 20)) {
      hb.kind = HeartbeatKind::kUndecodable;
      if (n == 2) {
        p["photoNum"] = hb.photoNum;  // a number, not a text
      } else {
        p["wb rssi"] = "-70";  // a key with a blank
      }
    }
    hb.props = p.dump();
    out.heartbeats.push_back(std::move(hb));
    r.prev = t;
    r.next = t + static_cast<int64_t>(r.interval * uniform(rng, 0.8, 1.2)) + between(rng, 0, 999);
  }
}

SimActivity Platform::Advance(int64_t toMs) {
  SimActivity out;
  std::unordered_set<int64_t> taken;
  for (size_t di = 0; di < devices_.size(); ++di) report(di, liveRng_, toMs, false, taken, out);
  sortActivity(out);
  return out;
}

void Platform::CreateTables(storage::Operator& db) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS network (name varchar(64) NOT NULL, title varchar(128) "
           "NOT NULL, PRIMARY KEY (name)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS device (id bigint NOT NULL AUTO_INCREMENT, network "
           "varchar(64) NOT NULL, skavid bigint NOT NULL, props json, PRIMARY KEY (id), KEY "
           "idx_skavid (skavid)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS heartbeat (id bigint NOT NULL AUTO_INCREMENT, device_id "
           "bigint NOT NULL, props json, created bigint NOT NULL, PRIMARY KEY (id), KEY "
           "idx_created (created)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
           "CREATE TABLE IF NOT EXISTS recvlog (id bigint NOT NULL AUTO_INCREMENT, props json, "
           "received bigint NOT NULL, size bigint NOT NULL, PRIMARY KEY (id), KEY idx_received "
           "(received)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
       }) {
    storage::Exec(db, sql);
  }
}

void Platform::WriteDevices(storage::Pool& db) const {
  storage::Tx tx = storage::Begin(db);
  storage::ExecRows(tx, "INSERT INTO network (name,title)", 2, networks_.size(),
                    [&](size_t i, std::vector<Value>& args) {
                      args.insert(args.end(), {networks_[i].name, networks_[i].title});
                    });
  storage::ExecRows(tx, "INSERT INTO device (id,network,skavid,props)", 4, devices_.size(),
                    [&](size_t i, std::vector<Value>& args) {
                      const SimDevice& d = devices_[i];
                      nlohmann::json p = {{"name", d.name}, {"serial", d.serial}};
                      if (d.type == "camera") {
                        if (!d.usersn.empty() || i % 2 == 0) p["usersn"] = d.usersn;
                        p["err_sd"] = d.errSd ? 1 : 0;
                      } else {
                        p["freeDisk"] = d.freeDisk;
                      }
                      args.insert(args.end(), {d.id, d.network, d.skavid, p.dump()});
                    });
  tx.Commit();
}

void Platform::WriteActivity(storage::Pool& db, int64_t fromMs, int64_t toMs) const {
  std::vector<const SimHeartbeat*> beats;
  for (const SimHeartbeat& h : heartbeats_) {
    if (h.created >= fromMs && h.created < toMs) beats.push_back(&h);
  }
  std::vector<const SimUpload*> ups;
  for (const SimUpload& u : uploads_) {
    if (u.received >= fromMs && u.received < toMs) ups.push_back(&u);
  }
  writeActivity(db, devices_, beats, ups);
}

void Platform::WriteActivity(storage::Pool& db, const SimActivity& activity) const {
  std::vector<const SimHeartbeat*> beats;
  for (const SimHeartbeat& h : activity.heartbeats) beats.push_back(&h);
  std::vector<const SimUpload*> ups;
  for (const SimUpload& u : activity.uploads) ups.push_back(&u);
  writeActivity(db, devices_, beats, ups);
}

void Platform::Write(storage::Pool& db) const {
  CreateTables(db);
  WriteDevices(db);
  WriteActivity(db, start_, end_);
}

void Platform::Write(storage::Pool& db, const Progress& progress) const {
  CreateTables(db);
  WriteDevices(db);
  size_t written = 0;
  auto beat = heartbeats_.begin();
  for (int64_t from = start_; from < end_; from += kDayMs) {
    const int64_t to = std::min(from + kDayMs, end_);
    WriteActivity(db, from, to);
    for (; beat != heartbeats_.end() && beat->created < to; ++beat) ++written;
    progress(written, heartbeats_.size());
  }
}

Platform::Progress Platform::PrintedProgress() {
  return [start = std::chrono::steady_clock::now()](size_t written, size_t total) {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::printf("filling: %zu of %zu heartbeats (%.0f s)\n", written, total, spent.count());
    std::fflush(stdout);
  };
}

std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    Assert(a.size() > 1 && a[0] == '-', "unexpected argument %q", a);
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      out[std::string(a.substr(0, eq))] = std::string(a.substr(eq + 1));
    } else {
      Assert(i + 1 < argc, "option -%s needs a value", a);
      out[std::string(a)] = argv[++i];
    }
  }
  return out;
}

void TakePlatformArgs(std::map<std::string, std::string>& args, PlatformOptions& opts) {
  auto take = [&](const char* name, auto& field) {
    auto it = args.find(name);
    if (it == args.end()) return;
    const std::string v = it->second;
    args.erase(it);
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) {
      Assert(v == "true" || v == "false", "-%s must be true or false", name);
      field = v == "true";
    } else {
      size_t used = 0;
      int64_t n = 0;
      try {
        n = std::stoll(v, &used);
      } catch (const std::exception&) {
      }
      Assert(used == v.size() && used > 0, "-%s must be a number, not %q", name, v);
      field = static_cast<std::decay_t<decltype(field)>>(n);
    }
  };
  take("devices", opts.devices);
  take("days", opts.days);
  take("seed", opts.seed);
  take("interval", opts.intervalMinutes);
  take("end", opts.endMs);
  take("block", opts.block);
  take("faults", opts.faults);
  take("malformed", opts.malformed);
}

}  // namespace orvo::testing
