#include "testing/recompute/a1_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/localtime.h"
#include "model/heartbeat.h"

namespace orvo::testing {

using model::a1Heartbeats;
using model::Daily;
using storage::Record;

std::ostream& operator<<(std::ostream& os, const A1Row& r) {
  return os << "{" << r.network << " sn=" << r.usersn << " parent=" << r.parent
            << " updated=" << r.updated << " gen=" << r.gen << " video=" << r.video_num
            << " photo=" << r.photo_num << " up24=" << r.up24_photo << "/" << r.up24_video
            << " power=" << r.power << " voltage=" << r.voltage << "}";
}

std::map<A1Key, A1Row> StoredA1Rows(storage::Pool& db) {
  std::map<A1Key, A1Row> rows;
  for (const Record& r : storage::FetchRows(storage::Query(
           db,
           "SELECT d.type,d.skavid,d.network,d.usersn,d.parent,d.gen,h.date,h.updated,"
           "h.props FROM orvo_heartbeats h JOIN orvo_devices d ON h.device_id=d.id"))) {
    a1Heartbeats h;
    nlohmann::json::parse(r.Str("props")).get_to(h);
    const A1Key key{r.Str("type"), r.Int("skavid"), r.Str("date")};
    if (rows.contains(key)) {
      ADD_FAILURE() << "two rows for " << std::get<0>(key) << " " << std::get<1>(key) << " on "
                    << std::get<2>(key);
    }
    rows[key] = A1Row{r.Str("network"),
                      r.Str("usersn"),
                      r.Int("parent"),
                      r.Int("updated"),
                      static_cast<int>(r.Int("gen")),
                      h.video_num,
                      h.photo_num,
                      h.up24_photo,
                      h.up24_video,
                      h.power.Base64(),
                      h.voltage.Base64()};
  }
  return rows;
}

std::map<A1Key, A1Row> ExpectedA1Rows(const Platform1& p, const std::set<std::string>& known,
                                      const std::vector<Sim1Entry>& entries) {
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<int64_t, int64_t>>
      files;  // (number, serial, date) -> photos, videos
  for (const auto& f : p.files()) {
    size_t dash = f.biotope.find('-');
    if (dash == std::string::npos) continue;
    std::string serial = f.biotope.substr(dash + 1);
    serial = serial.substr(0, serial.find('-'));
    std::string ext = f.id.substr(f.id.rfind('.') + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    auto& c = files[{f.biotope.substr(0, dash), serial, DayText(f.created * 1000)}];
    if (ext == "jpg" || ext == "jpeg" || ext == "png") ++c.first;
    if (ext == "mp4" || ext == "avi" || ext == "mov" || ext == "mpg") ++c.second;
  }
  std::map<A1Key, A1Row> rows;
  std::map<A1Key, std::pair<Daily, Daily>> aggregates;
  for (const auto& e : entries) {
    const auto& d = p.devices()[e.device];
    if (d.network < 0) continue;
    const auto& n = p.networks()[d.network];
    if (d.camera && !known.contains(n.number)) continue;
    const std::string date = DayText(e.createTs * 1000);
    A1Key key{d.camera ? "camera" : "station", d.skavid, date};
    A1Row& r = rows[key];
    r.network = n.name;
    r.gen = 1;
    r.updated = e.createTs * 1000;
    auto& [power, voltage] = aggregates[key];
    if (d.camera) {
      r.usersn = d.serial;
      r.parent = d.parent;
      r.photo_num = e.photoNum;
      r.video_num = e.videoNum;
      power.Add(e.createTs, static_cast<float>(e.powerLeft));
      auto c = files.find({n.number, d.serial, date});
      if (c != files.end()) std::tie(r.up24_photo, r.up24_video) = c->second;
    } else {
      voltage.Add(e.createTs, static_cast<float>(e.batVoltage / 1000.0));
    }
    r.power = power.Base64();
    r.voltage = voltage.Base64();
  }
  return rows;
}

void ExpectA1Rows(const std::map<A1Key, A1Row>& got, const std::map<A1Key, A1Row>& want) {
  EXPECT_EQ(got.size(), want.size());
  int shown = 0;
  for (const auto& [key, row] : want) {
    auto it = got.find(key);
    if (it != got.end() && it->second == row) continue;
    if (++shown > 3) break;
    ADD_FAILURE() << std::get<0>(key) << " " << std::get<1>(key) << " on " << std::get<2>(key)
                  << ": want " << row << ", got "
                  << (it == got.end() ? std::string("no row")
                                      : ::testing::PrintToString(it->second));
  }
}

}  // namespace orvo::testing
