/*
 * Tests how a flat device list becomes a tree plus a list of waifs, how that tree is filtered by
 * type and status words, and how devices are counted and summed up in text. The topology tests
 * feed hand-made lists to Topology and compare the results as text through shape. The Filter and
 * Count tests share one fixed set of thirteen devices, which fixtureTree runs through Topology
 * first, so they also rely on that step. Filter edits its argument in place, so each case starts
 * from a fresh tree or a copy.
 */
#include "status/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace orvo::status {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Codes = std::set<std::string>;

// Fills in just what the tests vary. A parent of 0 puts the device at the top level, and a
// non-zero ignore marks it as ignored. InUse, Count and Children keep their defaults, so any other
// value in a result was set by the code under test.
device dev(int64_t skavid, const char* category, int64_t parent, Codes codes = {},
           int64_t ignore = 0) {
  device d;
  d.SkavID = skavid;
  d.Category = category;
  d.Type = category;
  d.Parent = parent;
  d.Errors = std::move(codes);
  d.Ignore = ignore;
  return d;
}

// The tree as text: "1(11,12),2".
std::string shape(const devices& list) {
  // Siblings appear in list order, so a comparison with this text checks the sorting as well as
  // the nesting.
  std::string out;
  for (const device& d : list) {
    if (!out.empty()) out += ",";
    out += std::to_string(d.SkavID);
    if (!d.Children.empty()) out += "(" + shape(d.Children) + ")";
  }
  return out;
}

// Calls fn on a device before its children.
void walk(const devices& list, const std::function<void(const device&)>& fn) {
  for (const device& d : list) {
    fn(d);
    walk(d.Children, fn);
  }
}

// Children are listed before their parents here: 31 needs 20, which in turn needs 10, the second
// to last entry. The result is ordered by SkavID and not by input, so 10 comes before 11.
TEST(Topology, LateParentsAttachInLaterPasses) {
  auto [tree, waifs] = Topology({
      dev(31, "camera", 20),
      dev(30, "camera", 10),
      dev(20, "station", 10),
      dev(11, "station", 0),
      dev(10, "station", 0),
      dev(32, "camera", 11),
  });
  EXPECT_EQ(shape(tree), "10(20(31),30),11(32)");
  EXPECT_THAT(waifs, IsEmpty());
  std::map<int64_t, int> counts;
  walk(tree, [&](const device& d) {
    EXPECT_TRUE(d.InUse) << d.SkavID;
    counts[d.SkavID] = d.Count;
  });
  // Count covers direct children only: 10 has 20 and 30, while 31 counts for 20. The pairs stand
  // in key order because ElementsAre walks the map in that order.
  EXPECT_THAT(counts, ElementsAre(Pair(10, 2), Pair(11, 1), Pair(20, 1), Pair(30, 0), Pair(31, 0),
                                  Pair(32, 0)));
}

// Covers the ways a device can miss the tree. An ignored station at the top level (60) is in
// neither result, yet its camera 61 becomes a waif. An ignored station with a parent (70) is
// itself a waif.
TEST(Topology, Waifs) {
  auto [tree, waifs] = Topology({
      dev(72, "camera", 10, {}, 1),  // ignored below a station in the tree
      dev(41, "station", 40),        // mutual parents
      dev(40, "station", 41),
      dev(50, "camera", 0),          // a camera at the top
      dev(51, "station", -1),        // placed among the waifs by its parent
      dev(52, "camera", 999),        // parent unknown
      dev(61, "camera", 60),         // below an ignored top-level station
      dev(60, "station", 0, {}, 1),  // vanishes
      dev(71, "camera", 70),         // below an ignored station
      dev(70, "station", 10, {}, 1),
      dev(10, "station", 0),
      dev(12, "camera", 10),
  });
  EXPECT_EQ(shape(tree), "10(12)");
  // Waifs form a flat list sorted by SkavID: 71 stands beside its parent 70 and not below it, and
  // so do the mutual parents 40 and 41.
  EXPECT_EQ(shape(waifs), "40,41,50,51,52,61,70,71,72");
  for (const device& w : waifs) EXPECT_FALSE(w.InUse) << w.SkavID;
}

// A tree with a device for every kind of finding. `words` are the status words each device
// answers to.
struct Node {
  device d;
  // Left empty for a station whose only code is long_queue: no status word finds it, so it can
  // stay in a filtered tree only through its children.
  Codes words;
};

// The words follow from the codes. A lost_contact hides the other codes, so 12 and 52 answer to
// "lost" alone, while 13 answers to both "power" and "other". The vector is static, so pointers to
// its nodes stay valid for the whole run.
const std::vector<Node>& fixture() {
  static const std::vector<Node> nodes = {
      {dev(1, "station", 0), {"normal"}},
      {dev(11, "camera", 1), {"normal"}},
      {dev(12, "camera", 1, {"lost_contact", "nb_xfer"}), {"lost"}},
      {dev(13, "camera", 1, {"low_battery", "nb_xfer", "low_storage"}), {"power", "other"}},
      {dev(2, "station", 1, {"long_queue"}), {}},
      {dev(21, "camera", 2, {"bad_sd"}), {"other"}},
      {dev(22, "camera", 2, {"low_storage"}), {"other"}},
      {dev(3, "station", 0, {"lost_contact"}), {"lost"}},
      {dev(31, "camera", 3), {"normal"}},
      {dev(4, "station", 0, {"low_storage"}), {"other"}},
      {dev(5, "station", 0, {"long_queue"}), {}},
      {dev(51, "camera", 5, {"low_battery"}), {"power"}},
      {dev(52, "camera", 5, {"lost_contact", "low_battery"}), {"lost"}},
  };
  return nodes;
}

// Station 2 comes after the cameras of station 1 in the fixture but before them in the tree, since
// siblings are sorted by SkavID.
devices fixtureTree() {
  devices list;
  for (const Node& n : fixture()) list.push_back(n.d);
  auto [tree, waifs] = Topology(list);
  EXPECT_EQ(shape(tree), "1(2(21,22),11,12,13),3(31),4,5(51,52)");
  return tree;
}

// Compares Filter with a simple model for 4 type sets times 16 word sets, 64 cases in all. The
// model works on the flat fixture through parent ids, so it shares no tree code with Filter.
TEST(Filter, EveryWordCombinationOfTheDashboard) {
  const devices tree = fixtureTree();
  const std::vector<std::string> statusWords = {"normal", "lost", "power", "other"};
  std::map<int64_t, const Node*> nodes;
  for (const Node& n : fixture()) nodes[n.d.SkavID] = &n;
  std::map<int64_t, int> counts;
  // Taken before any filtering, to show later that Count still describes the full tree.
  walk(tree, [&](const device& d) { counts[d.SkavID] = d.Count; });

  for (const Set<std::string>& types :
       {Set<std::string>{}, Set<std::string>{"station"}, Set<std::string>{"camera"},
        Set<std::string>{"station", "camera"}}) {
    // Each bit of mask selects one status word: mask 5 is binary 0101 and gives "normal" and
    // "power".
    for (unsigned mask = 0; mask < 16; ++mask) {
      Set<std::string> words = types;
      for (unsigned i = 0; i < 4; ++i) {
        if (mask & (1u << i)) words.Add(statusWords[i]);
      }
      SCOPED_TRACE(words.String());
      auto matches = [&](int64_t skavid) {
        const Node& n = *nodes.at(skavid);
        if (!types.Has(n.d.Category)) return false;
        for (const std::string& w : n.words) {
          if (words.Has(w)) return true;
        }
        return false;
      };
      // Kept when it matches or a descendant does; with its parent as in the full tree.
      std::map<int64_t, int64_t> want;
      for (const Node& n : fixture()) {
        if (!matches(n.d.SkavID)) continue;
        // Climbs to the top level and adds each ancestor. If 21 matches, want receives 21 under 2,
        // 2 under 1 and 1 under 0. The climb ends because the fixture has no parent cycles.
        for (int64_t id = n.d.SkavID; id != 0; id = nodes.at(id)->d.Parent) {
          want[id] = nodes.at(id)->d.Parent;
        }
      }

      devices got = tree;
      Filter(got, words);
      // With "station" among the words the result stays a tree. Without it the result is a flat
      // list of cameras, and with no type word at all that list must be empty.
      if (words.Has("station")) {
        std::map<int64_t, int64_t> kept;
        // Held in a std::function so that the lambda can call itself.
        std::function<void(const devices&, int64_t)> collect = [&](const devices& l, int64_t up) {
          for (const device& d : l) {
            kept[d.SkavID] = up;
            EXPECT_TRUE(d.InUse) << d.SkavID;
            EXPECT_EQ(d.Count, counts.at(d.SkavID)) << "not changed by filtering";
            collect(d.Children, d.SkavID);
          }
        };
        collect(got, 0);
        EXPECT_EQ(kept, want);
      } else {
        std::set<int64_t> flat, cameras;
        for (const device& d : got) {
          EXPECT_EQ(d.Category, "camera");
          EXPECT_TRUE(d.InUse);
          flat.insert(d.SkavID);
        }
        // The set drops duplicates, so equal sizes prove that no camera is listed twice.
        EXPECT_EQ(flat.size(), got.size());
        for (const auto& [id, parent] : want) {
          if (nodes.at(id)->d.Category == "camera") cameras.insert(id);
        }
        EXPECT_EQ(flat, cameras);
      }
    }
  }
}

TEST(Filter, ShapesOfTheResult) {
  devices none = fixtureTree();
  Filter(none, {});
  EXPECT_THAT(none, IsEmpty());

  devices lostCameras = fixtureTree();
  Filter(lostCameras, {"camera", "lost"});
  EXPECT_EQ(shape(lostCameras), "12,52");

  devices cameras = fixtureTree();
  Filter(cameras, {"camera", "normal", "other"});
  // Children come before their parent's later siblings: 21 and 22 below station 2 precede 11 and
  // 13.
  EXPECT_EQ(shape(cameras), "21,22,11,13,31") << "each camera after its kept descendants";

  devices normal = fixtureTree();
  Filter(normal, {"station", "camera", "normal"});
  EXPECT_EQ(shape(normal), "1(11),3(31)");
  EXPECT_TRUE(normal[1].InUse) << "a lost station above a kept camera is kept";
  // Station 1 still counts 2, 11, 12 and 13, although 11 is its only child left.
  EXPECT_EQ(normal[0].Count, 4) << "counts stay those of the whole tree";

  devices all = fixtureTree();
  Filter(all, {"station", "camera", "normal", "lost", "power", "other"});
  EXPECT_EQ(shape(all), "1(2(21,22),11,12,13),3(31),4,5(51,52)")
      << "a station whose only code is long_queue stays for its kept children";
  // The same kind of station without children has nothing to keep it, even with every word given.
  devices queueOnly = {dev(9, "station", 0, {"long_queue"})};
  Filter(queueOnly, {"station", "camera", "normal", "lost", "power", "other"});
  EXPECT_THAT(queueOnly, IsEmpty());
}

TEST(Count, KeysPerCategory) {
  const devices tree = fixtureTree();
  using M = std::map<std::string, int64_t>;
  // Normal, lost and warning split the devices: 3 + 3 + 7 = 13. The further codes of a lost device
  // are not counted, so low_battery is 2 (13 and 51) although 52 has it too.
  EXPECT_EQ(Count(tree, ""), (M{{"station", 5},
                                {"camera", 8},
                                {"normal", 3},
                                {"normal_station", 1},
                                {"normal_camera", 2},
                                {"lost_contact", 3},
                                {"low_battery", 2},
                                {"nb_xfer", 1},
                                {"bad_sd", 1},
                                {"low_storage", 3},
                                {"long_queue", 2},
                                {"warning", 7}}));
  // The category limits the status keys but not the two totals, which remain 5 and 8. A key that
  // would be zero is absent, as long_queue is here.
  EXPECT_EQ(Count(tree, "camera"), (M{{"station", 5},
                                      {"camera", 8},
                                      {"normal", 2},
                                      {"normal_camera", 2},
                                      {"lost_contact", 2},
                                      {"low_battery", 2},
                                      {"nb_xfer", 1},
                                      {"bad_sd", 1},
                                      {"low_storage", 2},
                                      {"warning", 4}}));
  EXPECT_EQ(Count(tree, "station"), (M{{"station", 5},
                                       {"camera", 8},
                                       {"normal", 1},
                                       {"normal_station", 1},
                                       {"lost_contact", 1},
                                       {"low_storage", 1},
                                       {"long_queue", 2},
                                       {"warning", 3}}));
  EXPECT_THAT(Count({}, ""), IsEmpty());
}

// The first argument is the number of devices, the second how many of them are lost. The word for
// "all" appears only when there is more than one device.
TEST(Cnts, Texts) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(cnts(0, 0), P("", ""));
  EXPECT_EQ(cnts(1, 0), P("1台", "正常"));
  EXPECT_EQ(cnts(2, 0), P("2台", "全部正常"));
  EXPECT_EQ(cnts(1, 1), P("1台", "失联"));
  EXPECT_EQ(cnts(3, 3), P("3台", "全部失联"));
  EXPECT_EQ(cnts(3, 1), P("3台", "1台失联"));
}

}  // namespace
}  // namespace orvo::status
