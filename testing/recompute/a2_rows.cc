#include "testing/recompute/a2_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/base64.h"
#include "core/format.h"
#include "core/localtime.h"

namespace orvo::testing {

using storage::Record;

namespace {

// A point of a stored `Daily`, decoded by hand from its 24 bytes.
struct Point {
  float value = 0;
  int64_t timeOfDay = 0;
  bool operator==(const Point&) const = default;
};

std::array<Point, 4> decodeDaily(const std::string& text) {
  std::vector<uint8_t> b = DecodeBase64(text, Base64Alphabet::kStd, false);
  EXPECT_EQ(b.size(), 24u) << text;
  std::array<Point, 4> out{};
  if (b.size() != 24) return out;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t bits = uint32_t{b[8 + 4 * i]} << 24 | uint32_t{b[9 + 4 * i]} << 16 |
                    uint32_t{b[10 + 4 * i]} << 8 | b[11 + 4 * i];
    out[i].value = std::bit_cast<float>(bits & ~1u);
    out[i].timeOfDay = (b[2 * i] << 8 | b[2 * i + 1]) + (bits & 1 ? 65536 : 0);
  }
  return out;
}

int64_t timeOfDay(int64_t ms) {
  std::tm tm = LocalTm(ms / 1000);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Open, high, low and close of readings (time, value) in time order; high and low keep the
// first time a value was reached.
std::array<Point, 4> ohlc(const std::vector<std::pair<int64_t, int64_t>>& readings) {
  auto point = [](const std::pair<int64_t, int64_t>& r) {
    return Point{static_cast<float>(r.second), timeOfDay(r.first)};
  };
  auto high = readings.begin(), low = readings.begin();
  for (auto it = readings.begin(); it != readings.end(); ++it) {
    if (it->second > high->second) high = it;
    if (it->second < low->second) low = it;
  }
  return {point(readings.front()), point(*high), point(*low), point(readings.back())};
}

const std::array<Point, 4> kEmptyDaily{};

}  // namespace

std::string CameraSerial(const SimDevice& d) {
  if (!d.usersn.empty()) return d.usersn;
  size_t dash = d.habitat.find('-');
  return dash == std::string::npos ? "" : d.habitat.substr(dash + 1);
}

bool Collectable(const Platform& p, const SimHeartbeat& h) {
  return (h.kind == HeartbeatKind::kFull || h.kind == HeartbeatKind::kMinimal) &&
         !p.devices()[h.device].serial.empty();
}

A2Comparison ExpectA2Collected(storage::Pool& db, const Platform& p,
                               const std::vector<SimHeartbeat>& beats,
                               const std::vector<int64_t>& phaseEnds,
                               const std::vector<SimUpload>& uploads) {
  A2Comparison result;
  struct Day {
    const SimDevice* device = nullptr;
    std::vector<const SimHeartbeat*> beats;
  };
  std::map<std::pair<int64_t, std::string>, Day> days;  // (skavid, date)
  std::map<int64_t, const SimHeartbeat*> lastOfDevice;
  for (const SimHeartbeat& h : beats) {
    if (!Collectable(p, h)) continue;
    const SimDevice& d = p.devices()[h.device];
    Day& day = days[{d.skavid, DayText(h.created)}];
    day.device = &d;
    day.beats.push_back(&h);
    lastOfDevice[d.skavid] = &h;
  }
  // Uploads by (skavid, date, type), as receive times.
  std::map<std::tuple<int64_t, std::string, std::string>, std::vector<int64_t>> uploaded;
  for (const SimUpload& u : uploads) {
    uploaded[{u.skavid, DayText(u.received), u.dataType}].push_back(u.received);
  }

  std::map<std::pair<int64_t, std::string>, Record> rows;
  storage::FetchRow(storage::Query(db,
                                   "SELECT d.skavid,h.date,h.props,h.updated,h.gateway FROM "
                                   "orvo_heartbeats h JOIN orvo_devices d ON d.id=h.device_id"),
                    [&](Record& r) {
                      auto [at, fresh] = rows.try_emplace({r.Int("skavid"), r.Str("date")}, r);
                      if (!fresh) {
                        ++result.duplicates;
                        ADD_FAILURE() << "two rows for device " << at->first.first << " on "
                                      << at->first.second;
                      }
                      return true;
                    });
  EXPECT_EQ(rows.size(), days.size());
  result.rows = days.size();

  const std::vector<std::string> keys = {
      "upload_via", "serial",     "voltage",        "power",    "up24_photo", "nb_noise",
      "nb_rssi",    "video_num",  "up24_thumbnail", "parent",   "photo_num",  "nb_snr",
      "wb_noise",   "up24_video", "up24_iot",       "up24_log", "disk_cap",   "disk_used",
      "free_disk",  "queue_len",  "err_sd"};
  for (const auto& [key, day] : days) {
    SCOPED_TRACE(Sprintf("device %d on %s", key.first, key.second));
    auto row = rows.find(key);
    if (row == rows.end()) {
      ++result.missing;
      ADD_FAILURE() << "no row";
      continue;
    }
    const SimDevice& d = *day.device;
    const SimHeartbeat& last = *day.beats.back();
    EXPECT_EQ(row->second.Int("updated"), last.created);
    EXPECT_EQ(row->second.Str("gateway"), "");

    auto props = nlohmann::ordered_json::parse(row->second.Str("props"));
    std::vector<std::string> order;
    for (auto& [k, v] : props.items()) order.push_back(k);
    EXPECT_EQ(order, keys);

    const bool camera = d.type == "camera";
    std::vector<std::pair<int64_t, int64_t>> readings;
    for (const SimHeartbeat* h : day.beats) {
      readings.emplace_back(h->created, camera ? h->power : h->voltage);
    }
    EXPECT_EQ(decodeDaily(props["power"]), camera ? ohlc(readings) : kEmptyDaily);
    EXPECT_EQ(decodeDaily(props["voltage"]), camera ? kEmptyDaily : ohlc(readings));

    // The phase that wrote the day's last heartbeat decides which uploads were in recvlog.
    const int64_t cutoff = *std::upper_bound(phaseEnds.begin(), phaseEnds.end(), last.created);
    auto count = [&, date = key.second](const char* type) {
      auto it = uploaded.find({d.skavid, date, type});
      if (it == uploaded.end()) return int64_t{0};
      return static_cast<int64_t>(std::count_if(it->second.begin(), it->second.end(),
                                                [&](int64_t t) { return t < cutoff; }));
    };
    nlohmann::ordered_json want = {
        {"upload_via", last.uploadChannel},
        {"serial", d.serial},
        {"voltage", props["voltage"]},
        {"power", props["power"]},
        {"up24_photo", count("photo")},
        {"nb_noise", last.nbNoise},
        {"nb_rssi", last.nbRssi},
        {"video_num", camera ? last.videoNum : 0},
        {"up24_thumbnail", count("thumbnail")},
        {"parent", d.parent},
        {"photo_num", camera ? last.photoNum : 0},
        {"nb_snr", last.nbSnr},
        {"wb_noise", last.wbNoise},
        {"up24_video", count("video")},
        {"up24_iot", count("iot")},
        {"up24_log", count("log")},
        {"disk_cap", camera ? last.diskCap : 0},
        {"disk_used", camera ? last.diskUsed : 0},
        {"free_disk", camera ? 0 : d.freeDisk},
        {"queue_len", camera ? 0 : last.queueLen},
        {"err_sd", camera && d.errSd},
    };
    EXPECT_EQ(props.dump(), want.dump());
  }

  std::map<int64_t, Record> devices;
  storage::FetchRow(storage::Query(db, "SELECT * FROM orvo_devices"), [&](Record& r) {
    if (!devices.try_emplace(r.Int("skavid"), r).second) {
      ++result.duplicates;
      ADD_FAILURE() << "device " << r.Int("skavid") << " stored twice";
    }
    return true;
  });
  EXPECT_EQ(devices.size(), lastOfDevice.size());
  for (const auto& [skavid, last] : lastOfDevice) {
    SCOPED_TRACE(Sprintf("device %d", skavid));
    const SimDevice& d = p.devices()[last->device];
    const Record& r = devices[skavid];
    const bool camera = d.type == "camera";
    EXPECT_EQ(r.Str("network"), d.network);
    EXPECT_EQ(r.Str("type"), d.type);
    EXPECT_EQ(r.Str("category"), camera ? "camera" : "station");
    EXPECT_EQ(r.Int("gen"), 2);
    EXPECT_EQ(r.Int("parent"), d.parent);
    EXPECT_EQ(r.Int("updated"), last->created);
    EXPECT_EQ(r.Str("usersn"), camera ? CameraSerial(d) : d.name);
  }
  return result;
}

}  // namespace orvo::testing
