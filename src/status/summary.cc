/*
 * Turns a network's device tree and waifs into labelled items for a page, and writes such items as
 * JSON. Waifs feed one line of counts by type, while the day's figures and the warning lines come
 * from the tree alone. The figures come from a recursive walk over the cameras, the warnings from
 * `Count`. The order of the pushes is the order in which the lines are shown.
 */
#include "status/summary.h"

#include "status/topology.h"

namespace orvo::status {

void to_json(nlohmann::ordered_json& j, const InfoLink& link) {
  j = {{"caption", link.caption}, {"uri", link.uri}};
}

void to_json(nlohmann::ordered_json& j, const InfoItem& item) {
  // An ordered object keeps insertion order, so these assignments fix the key order of the text.
  j = nlohmann::ordered_json::object();
  j["label"] = item.label;
  j["level"] = item.level;
  if (item.data) j["data"] = *item.data;
  if (!item.links.empty()) j["links"] = item.links;
}

namespace {

InfoItem item(std::string label, nlohmann::ordered_json data) {
  InfoItem it;
  it.label = std::move(label);
  it.data = std::move(data);
  return it;
}

// The day's figures of the cameras in a tree.
struct Activity {
  // Kept fractional so that truncation happens once, on the total: 7 + 2.5 + 5 gives 14.5, shown
  // as 14.
  double shots = 0;
  int64_t bytes = 0;
  int64_t uploading = 0;
};

void addActivity(const devices& list, Activity& a) {
  for (const device& d : list) {
    if (d.Type == "camera") {
      if (d.Shoots.Photo > 0) a.shots += d.Shoots.Photo;
      if (d.Shoots.Video > 0) a.shots += d.Shoots.Video;
      // Bytes count only along with a file count: a camera with 700 bytes but 0 files adds
      // nothing.
      if (d.Uploads.Count > 0) {
        a.bytes += d.Uploads.Bytes;
        ++a.uploading;
      }
    }
    // Outside the type test, so cameras below stations are reached too.
    addActivity(d.Children, a);
  }
}

}  // namespace

std::vector<InfoItem> netSummarize(const devices& tree, const devices& waifs,
                                   std::optional<Clock::time_point> now) {
  std::vector<InfoItem> items;
  if (!waifs.empty()) {
    int64_t stations = 0, cameras = 0, others = 0;
    for (const device& d : waifs) {
      // Goes by `Type`, not `Category`: a "pistation" lands in `others`.
      ++(d.Type == "station" ? stations : d.Type == "camera" ? cameras : others);
    }
    std::string text;
    auto part = [&](const char* format, int64_t n) {
      if (n <= 0) return;
      if (!text.empty()) text += " ";
      text += Sprintf(format, n);
    };
    part("基站%d", stations);
    part("相机%d", cameras);
    part("其他%d", others);
    items.push_back(item("未组网设备", text));
  }

  Activity a;
  addActivity(tree, a);
  items.push_back(item("当天累计拍摄", static_cast<int64_t>(a.shots)));
  items.push_back(item("当天累计上传(KB)", a.bytes / 1024));
  items.push_back(item("上传数据的相机", a.uploading));

  const std::map<std::string, int64_t> counts = Count(tree, "", now);
  static const std::pair<const char*, const char*> kWarnings[] = {
      {"nb_xfer", "窄带传输相机 <i class=\"bi\n\t\t    bi-1-circle forange\"></i>"},
      {"low_storage", "SD卡容量不足 <i class=\"bi\n\t\t    bi-2-circle forange\"></i>"},
      {"bad_sd", "相机SD卡损坏 <i class=\"bi\n\t\t    bi-3-circle forange\"></i>"},
      {"long_queue", "基站长队列 <i class=\"bi\n\t\t    bi-4-circle forange\"></i>"},
  };
  for (const auto& [code, label] : kWarnings) {
    // `Count` has no entry for a code that no device showed, and `find` avoids adding one.
    auto it = counts.find(code);
    if (it != counts.end() && it->second > 0) items.push_back(item(label, it->second));
  }
  return items;
}

}  // namespace orvo::status
