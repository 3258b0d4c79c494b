/*
 * Checks the summary by comparing its whole JSON text, so item order, key order, labels and
 * left-out lines are all covered at once. Small builders make evaluated devices in memory, and the
 * trees come either from `Topology` or from nesting `Children` by hand. No database is needed.
 */
#include "status/summary.h"

#include <gtest/gtest.h>

#include "status/topology.h"

namespace orvo::status {
namespace {

// `Category` is derived from `type` because `Topology` and `Count` read the category, while the
// summary's own figures read `Type`.
device dev(int64_t skavid, const char* type, int64_t parent, std::set<std::string> codes = {}) {
  device d;
  d.SkavID = skavid;
  d.Type = type;
  d.Category = model::categoryOf(type);
  d.Parent = parent;
  d.Errors = std::move(codes);
  return d;
}

// A negative `photo` or `video` stands for a camera without figures for the day, which the sum
// skips.
device camera(int64_t skavid, int64_t parent, double photo, double video, int64_t files,
              int64_t bytes, std::set<std::string> codes = {}) {
  device d = dev(skavid, "camera", parent, std::move(codes));
  d.Shoots = {photo, video};
  d.Uploads.Count = files;
  d.Uploads.Bytes = bytes;
  return d;
}

std::string dump(const std::vector<InfoItem>& items) {
  return nlohmann::ordered_json(items).dump();
}

TEST(NetSummarize, EmptyNetwork) {
  EXPECT_EQ(dump(netSummarize({}, {})), R"j([{"label":"当天累计拍摄","level":1,"data":0},)j"
                                        R"j({"label":"当天累计上传(KB)","level":1,"data":0},)j"
                                        R"j({"label":"上传数据的相机","level":1,"data":0}])j");
}

// Shots are 7 + 2.5 + 5 = 14.5, cut to 14. Bytes are 5000 + 2000 = 7000, and 7000 / 1024 gives 6.
// Camera 14 is lost, so its "nb_xfer" yields no warning line, yet its shots and uploads still
// count.
TEST(NetSummarize, LabelsAndFigures) {
  auto [tree, waifs] = Topology({
      dev(1, "station", 0, {"long_queue"}), dev(2, "pistation", 1, {"long_queue"}),
      camera(11, 1, 5, 2, 3, 5000),             // shots and uploads
      camera(12, 2, -1, -1, 0, 0, {"bad_sd"}),  // no heartbeat today
      camera(13, 2, 2.5, 0, 0, 700),            // no files: not uploading
      camera(14, 1, 4, 1, 1, 2000, {"lost_contact", "nb_xfer"}),
      dev(90, "pistation", 0),                                 // a root of the tree
      dev(91, "gateway", -1), camera(92, 0, 50, 50, 9, 9000),  // waifs do not add to the figures
  });
  ASSERT_EQ(waifs.size(), 2u);  // the pistation at the top is a station of the tree
  // Added by hand after `Topology` so that each of the three waif types appears once.
  waifs.push_back(dev(93, "station", 555));

  // In these raw strings `\n` and `\t` are two characters each, matching the escapes that `dump`
  // writes for the line break and tabs in the labels.
  const std::string want =
      R"j([{"label":"未组网设备","level":1,"data":"基站1 相机1 其他1"},)j"
      R"j({"label":"当天累计拍摄","level":1,"data":14},)j"
      R"j({"label":"当天累计上传(KB)","level":1,"data":6},)j"
      R"j({"label":"上传数据的相机","level":1,"data":2},)j"
      R"j({"label":"相机SD卡损坏 <i class=\"bi\n\t\t    bi-3-circle forange\"></i>","level":1,)j"
      R"j("data":1},)j"
      R"j({"label":"基站长队列 <i class=\"bi\n\t\t    bi-4-circle forange\"></i>","level":1,)j"
      R"j("data":2}])j";
  EXPECT_EQ(dump(netSummarize(tree, waifs)), want);
}

TEST(NetSummarize, WarningLinesAndWaifTypes) {
  // Camera 11 carries two codes and counts under both: "nb_xfer" is 2 from the two cameras,
  // "low_storage" is 2 from the station and camera 11.
  devices tree = {dev(1, "station", 0, {"low_storage"})};
  tree[0].Children = {camera(11, 1, 0, 0, 0, 0, {"nb_xfer", "low_storage"}),
                      camera(12, 1, 0, 0, 0, 0, {"nb_xfer"})};
  // The "pistation" and the gateway both fall under the other types, giving 2, and the station
  // part is left out at 0. Repeating SkavID 1 is harmless, as the summary does not look at ids.
  const std::vector<InfoItem> items =
      netSummarize(tree, {dev(1, "pistation", 0), dev(2, "gateway", 0), dev(3, "camera", 0)});
  const std::string want =
      R"j([{"label":"未组网设备","level":1,"data":"相机1 其他2"},)j"
      R"j({"label":"当天累计拍摄","level":1,"data":0},)j"
      R"j({"label":"当天累计上传(KB)","level":1,"data":0},)j"
      R"j({"label":"上传数据的相机","level":1,"data":0},)j"
      R"j({"label":"窄带传输相机 <i class=\"bi\n\t\t    bi-1-circle forange\"></i>","level":1,)j"
      R"j("data":2},)j"
      R"j({"label":"SD卡容量不足 <i class=\"bi\n\t\t    bi-2-circle forange\"></i>","level":1,)j"
      R"j("data":2}])j";
  EXPECT_EQ(dump(items), want);
}

// The separator shows that absent data and empty links leave no key behind, and the second item
// shows all four keys in order.
TEST(InfoItem, JsonForm) {
  InfoItem sep;
  sep.label = "-";
  InfoItem linked;
  linked.label = "x";
  linked.level = 2;
  linked.data = "A:nnr.5001";
  linked.links = {{"网络", "./network.html?network=A:nnr.5001"}};
  EXPECT_EQ(nlohmann::ordered_json(std::vector<InfoItem>{sep, linked}).dump(),
            R"j([{"label":"-","level":1},{"label":"x","level":2,"data":"A:nnr.5001",)j"
            R"j("links":[{"caption":"网络","uri":"./network.html?network=A:nnr.5001"}]}])j");
}

}  // namespace
}  // namespace orvo::status
