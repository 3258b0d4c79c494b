// Child lists and network verdicts read from the database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/failure.h"
#include "status/topology.h"
#include "storage/store.h"
#include "testing/db/test_database.h"

namespace orvo::status {
namespace {

using namespace std::chrono_literals;
using storage::Pool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Each test adds its rows under network names of its own, so the queries by network see only the
// devices meant for them.
class TopologyDbTest : public orvo::testing::DatabaseTest {
 protected:
  // Adds a device row; returns its id.
  static int64_t add(const char* network, int64_t skavid, const char* type, int64_t parent,
                     Clock::time_point updated = Clock::now()) {
    model::device d;
    d.Network = network;
    d.SkavID = skavid;
    d.Type = type;
    d.Category = model::categoryOf(type);
    d.Gen = 2;
    d.Parent = parent;
    // Cut to whole milliseconds, the unit in which `netOOC` reads the `updated` column back.
    d.Updated = std::chrono::floor<std::chrono::milliseconds>(updated);
    storage::createDevice(d, pool());
    return d.ID;
  }
};

// The SkavIDs 5 to 34 sort as text: 10 to 19 fill page 1, 20 to 29 page 2, and page 3 holds 30 to
// 34 followed by 5 to 9.
TEST_F(TopologyDbTest, ChildrenArePagedInTextualOrder) {
  const int64_t station = add("NA", 5000, "station", 0);
  int64_t id30 = 0;
  for (int64_t s = 5; s <= 34; ++s) {
    // Number 31 is a station with two cameras of its own and 7 a station without children, so page
    // 3 shows both a filled and a zero `Count`.
    const char* type = s == 31 ? "station" : s == 7 ? "pistation" : "camera";
    const int64_t id = add("NA", s, type, 5000);
    if (s == 30) id30 = id;
  }
  add("NA", 600, "camera", 31);
  add("NA", 601, "camera", 31);
  add("NB", 602, "camera", 5000);  // same parent, other network
  // 45 hours are 1 day and 21 hours, the elapsed text expected below.
  const int64_t hb =
      model::TimeMs(std::chrono::floor<std::chrono::milliseconds>(Clock::now() - 45h))
          .time_since_epoch()
          .count();
  // Only camera 30 gets a heartbeat row; the others on the page show what happens without one,
  // although their device rows were updated just now.
  storage::ReplaceRows(pool(), "orvo_heartbeats",
                       {{{"device_id", std::to_string(id30)},
                         {"date", "20240101"},
                         {"props", "{}"},
                         {"updated", std::to_string(hb)}}});

  auto [total, page] = getChildren(pool(), station, 3, 10);
  EXPECT_EQ(total, 30);
  std::vector<int64_t> ids;
  for (const device& d : page) ids.push_back(d.SkavID);
  EXPECT_THAT(ids, ElementsAre(30, 31, 32, 33, 34, 5, 6, 7, 8, 9));

  const device& d30 = page[0];
  EXPECT_EQ(d30.ID, id30);
  EXPECT_EQ(d30.Parent, 5000);
  EXPECT_EQ(d30.Network, "");
  EXPECT_EQ(d30.Icon, "bi-camera");
  EXPECT_EQ(d30.Level, 1) << "contact from the latest heartbeat row";
  EXPECT_EQ(d30.LastHB, "1d 21h 0m");
  EXPECT_TRUE(d30.Errors.empty());
  const device& d31 = page[1];
  EXPECT_EQ(d31.Count, 2);
  EXPECT_EQ(d31.Level, 2) << "no heartbeat row: updated at the epoch";
  EXPECT_EQ(d31.Errors, std::set<std::string>{"lost_contact"});
  // Index 7 of the page is SkavID 7, the "pistation", after five entries from 30 to 34 and then 5
  // and 6.
  EXPECT_EQ(page[7].Icon, "bi-android");
  EXPECT_EQ(page[7].Count, 0);

  // Page 4 skips all 30 rows, yet the total must not change.
  auto [beyond, empty] = getChildren(pool(), station, 4, 10);
  EXPECT_EQ(beyond, 30);
  EXPECT_THAT(empty, IsEmpty());

  // A camera without children takes the early return, before any page is read.
  auto [none, list] = getChildren(pool(), id30, 1, 10);
  EXPECT_EQ(none, 0);
  EXPECT_THAT(list, IsEmpty());
  EXPECT_EQ(nlohmann::json(list).dump(), "[]");

  // The map orders its keys by number, not in the order asked. The 30 leaves out camera 602, which
  // has the same parent number in network "NB", and the unknown parent 424242 still gets an entry.
  EXPECT_THAT(countChildren(pool(), "NA", {5000, 31, 7, 424242}),
              ElementsAre(Pair(7, 0), Pair(31, 2), Pair(5000, 30), Pair(424242, 0)));
}

TEST_F(TopologyDbTest, UnknownDeviceIsNotFound) {
  // The `FAIL` line is reached only if the call returns normally; the handler then checks both the
  // kind and the text of the error.
  try {
    getChildren(pool(), 987654, 1, 10);
    FAIL() << "nothing raised";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
    EXPECT_STREQ(e.what(), "设备987654不存在");
  }
}

TEST_F(TopologyDbTest, NetworkOutOfContact) {
  // One `now` serves both the rows and the verdicts, so the ages are fixed however long the test
  // runs.
  const Clock::time_point now = Clock::now();
  add("OOC-children", 1, "camera", 9, now);
  add("OOC-waif", 2, "camera", -1, now);
  add("OOC-90", 3, "station", 0, now - 90min);
  // Fresh contact of a camera below the station must not improve the verdict, which stays 1 for
  // the station's 90 minutes.
  add("OOC-90", 4, "camera", 3, now);
  add("OOC-30", 5, "station", 0, now - 3h);
  // The second station decides: one recent top-level device is enough for 0, even beside one
  // silent for 3 hours.
  add("OOC-30", 6, "station", 0, now - 30min);
  add("OOC-old", 7, "station", 0, now - 3h);
  // Sits on the limit: an age of two hours is no longer under two hours, so 2 is expected.
  add("OOC-2h", 8, "station", 0, now - 2h);
  struct Case {
    const char* network;
    int want;
  } cases[] = {{"OOC-none", 0}, {"OOC-children", 2}, {"OOC-waif", 0}, {"OOC-90", 1},
               {"OOC-30", 0},   {"OOC-old", 2},      {"OOC-2h", 2}};
  for (const Case& c : cases) EXPECT_EQ(netOOC(pool(), c.network, now), c.want) << c.network;
}

}  // namespace
}  // namespace orvo::status
