/*
 * Tests the ignore list against a real database, and the parsing of ends without one. The database
 * tests insert devices, list some through setIgnore and compare what the readers return with the
 * rows left in the tables. Moments are passed in as offsets from one `now`, so listings run out
 * without any waiting.
 */
#include "status/ignore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "status/rows.h"
#include "storage/store.h"
#include "testing/db/test_database.h"

namespace orvo::status {
namespace {

using namespace std::chrono_literals;
using storage::Pool;

// Fixture that empties the device and list tables before each test, so row counts and whole-table
// reads see only what the test itself wrote.
class IgnoreTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    storage::Exec(pool(), "DELETE FROM orvo_devices");
    storage::Exec(pool(), "DELETE FROM orvo_ignore");
    storage::Exec(pool(), "DELETE FROM orvo_ignore_end");
  }

  // Stores a device and returns the row id that createDevice put into `d`, which the JSON
  // comparison needs. The category follows from the type.
  static int64_t add(const char* network, int64_t skavid, const char* type, int gen, int64_t parent,
                     std::string usersn, Clock::time_point updated) {
    model::device d;
    d.Network = network;
    d.SkavID = skavid;
    d.Type = type;
    d.Category = model::categoryOf(type);
    d.Gen = static_cast<uint8_t>(gen);
    d.Parent = parent;
    d.UserSN = std::move(usersn);
    // Updated holds whole milliseconds, while the clock may be finer.
    d.Updated = std::chrono::floor<std::chrono::milliseconds>(updated);
    storage::createDevice(d, pool());
    return d.ID;
  }

  // Reads the table directly, without regard to ends, so a listing that has ended still shows up
  // until it is deleted.
  static std::vector<storage::Record> marks() {
    return storage::FetchRows(
        storage::Query(pool(), "SELECT skavid,updated FROM orvo_ignore ORDER BY skavid"));
  }
};

TEST_F(IgnoreTest, MarkingAndClearing) {
  setIgnore(pool(), "7000", true);
  // An artificially old stamp makes the second marking visible without a wait between the two
  // calls.
  storage::Exec(pool(), "UPDATE orvo_ignore SET updated=1");
  setIgnore(pool(), "7000", true);
  std::vector<storage::Record> rows = marks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].Int("updated"), 1) << "marked again: the later time";

  setIgnore(pool(), "123456789", true);  // no device has it
  EXPECT_EQ(marks().size(), 2u);
  // Removing what is not listed must change nothing: the two deletes simply match no row.
  setIgnore(pool(), "5", false);  // not marked
  setIgnore(pool(), "7000", false);
  rows = marks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("skavid"), "123456789");
}

TEST_F(IgnoreTest, ListsTheMarkedDevicesOfANetwork) {
  const Clock::time_point now = Clock::now();
  // 45 hours without contact read as "1d 21h 0m" and give level 1; the camera's single hour gives
  // level 0, and the 51 hours further down give level 2.
  const int64_t station = add("IG", 7000, "station", 2, 0, "", now - 45h);
  const int64_t camera = add("IG", 7001, "camera", 1, 7000, "C1", now - 1h);
  add("IG", 7002, "camera", 2, 7000, "C2", now);
  add("IG2", 7003, "camera", 2, 7000, "C3", now);       // a child in another network
  add("IG2", 7001, "camera", 2, 0, "C1-B", now - 51h);  // the same SkavID elsewhere
  add("IG3", 7100, "station", 2, 0, "S", now);
  // One row per SkavID covers every network: this marking lists the camera in IG and also the
  // device with the same SkavID in IG2.
  setIgnore(pool(), "7001", true);
  setIgnore(pool(), "7000", true);

  std::vector<ignoredDevice> ig = getIgnores(pool(), "IG", now);
  // getIgnores has no ORDER BY, so the entries are sorted before the exact text is compared.
  std::sort(ig.begin(), ig.end(), [](auto& a, auto& b) { return a.SkavID < b.SkavID; });
  // The station's count of 3 is made up of 7001 and 7002 in IG and 7003 in IG2. The IG2 device
  // 7001 has parent 0 and does not count.
  EXPECT_EQ(nlohmann::ordered_json(ig).dump(),
            Sprintf(R"j([{"id":%d,"skavid":7000,"ignore":1,"usersn":"未设置",)j"
                    R"j("last_hb":"1d 21h 0m","icon":"bi-router-fill","level":1,"count":3,)j"
                    R"j("type":"station","category":"station","until":null},)j"
                    R"j({"id":%d,"skavid":7001,"ignore":1,"usersn":"C1","last_hb":"1h 0m",)j"
                    R"j("icon":"bi-camera2","level":0,"count":0,"type":"camera",)j"
                    R"j("category":"camera","until":null}])j",
                    station, camera));

  std::vector<ignoredDevice> ig2 = getIgnores(pool(), "IG2", now);
  ASSERT_EQ(ig2.size(), 1u);
  EXPECT_EQ(ig2[0].SkavID, 7001);
  EXPECT_EQ(ig2[0].UserSN, "C1-B");
  EXPECT_EQ(ig2[0].Level, 2);
  // IG3 has a device but no listed one, which must give an empty array and not null.
  EXPECT_EQ(nlohmann::ordered_json(getIgnores(pool(), "IG3", now)).dump(), "[]");
}

TEST_F(IgnoreTest, HiddenByItselfOrAnAncestor) {
  const Clock::time_point now = Clock::now();
  add("T", 1, "station", 2, 0, "", now);
  add("T", 2, "station", 2, 1, "", now);
  add("T", 3, "camera", 2, 2, "", now);
  add("T", 10, "station", 2, 11, "", now);  // a cycle without marks
  add("T", 11, "station", 2, 10, "", now);
  add("T", 20, "station", 2, 21, "", now);  // a cycle with a mark
  add("T", 21, "station", 2, 20, "", now);
  add("T", 30, "camera", 2, 30, "", now);  // its own parent
  setIgnore(pool(), "2", true);
  setIgnore(pool(), "21", true);

  struct Case {
    int64_t skavid;
    int64_t want;
  } cases[] = {{1, 0}, {2, 1}, {3, 1}, {10, 0}, {11, 0}, {20, 1}, {21, 1}, {30, 0}, {99, 0}};
  // 3 is hidden through its parent 2, while 1, above the mark, is not. 20 reaches the marked 21
  // before the cycle closes; 10 and 30 come back to a SkavID already seen and give 0. 99 has no
  // device row.
  for (const Case& c : cases) EXPECT_EQ(ignoreTopology(c.skavid, pool()), c.want) << c.skavid;
}

// A listing with an end hides the device (and what is below it) up to the end and not from
// then on, for every reader measured at a moment; the expiry pass removes only ended listings.
TEST_F(IgnoreTest, AListingEndsByItself) {
  const Clock::time_point now = Clock::now();
  add("E", 1, "station", 2, 0, "", now);
  add("E", 2, "camera", 2, 1, "", now);
  add("E", 3, "camera", 2, 1, "", now);
  setIgnore(pool(), "1", true, msOf(now + 2h));
  setIgnore(pool(), "3", true, msOf(now + 10h));
  setIgnore(pool(), "9", true, msOf(now - 1h));  // no device has it; ended already

  // The Ignore flag of each device of the network at a given moment. It reflects the device's own
  // listing only, so 2 stays 0 even while ignoreTopology reports it hidden through 1.
  auto flags = [&](Clock::time_point at) {
    std::map<int64_t, int64_t> out;
    for (const device& d : detail::deviceRows(pool(), {.Network = "E"}, at))
      out[d.SkavID] = d.Ignore;
    return out;
  };
  // Devices 1 and 3; the listing of 9 has ended and has no device to join.
  EXPECT_EQ(getIgnores(pool(), "E", now).size(), 2u);
  EXPECT_EQ(ignoreTopology(2, pool(), now), 1);
  // The listing of 1 ended an hour before this moment, so its child 2 is no longer hidden; 3 has
  // its own listing until now + 10h.
  EXPECT_EQ(ignoreTopology(2, pool(), now + 3h), 0);
  EXPECT_EQ(ignoreTopology(3, pool(), now + 3h), 1);
  EXPECT_EQ(flags(now), (std::map<int64_t, int64_t>{{1, 1}, {2, 0}, {3, 1}}));
  EXPECT_EQ(flags(now + 3h), (std::map<int64_t, int64_t>{{1, 0}, {2, 0}, {3, 1}}));
  std::vector<ignoredDevice> later = getIgnores(pool(), "E", now + 3h);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].SkavID, 3);
  EXPECT_EQ(later[0].Until, msOf(now + 10h));

  // The pass at now + 3h removes 1 and 9, keeps 3; 1 renewed without an end before the pass
  // would have been kept.
  setIgnore(pool(), "1", true);
  // The call before dropped the end of 1, so it has to be set again for the pass to find 1 ended.
  setIgnore(pool(), "1", true, msOf(now + 2h));
  ::testing::internal::CaptureStderr();
  // 9 counts although no device has it, because the pass joins only the two list tables.
  EXPECT_EQ(dropEndedIgnores(pool(), msOf(now + 3h)), 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("ignore of 1 ended"));
  EXPECT_THAT(log, ::testing::HasSubstr("ignore of 9 ended"));
  EXPECT_EQ(marks().size(), 1u);
  // The end table is checked as well: a pass that removed listings but left their ends would pass
  // the check above.
  EXPECT_EQ(storage::Query(pool(), "SELECT skavid FROM orvo_ignore_end").rows.size(), 1u);
}

TEST(IgnoreEnd, ParsesHoursAndRFC3339) {
  // A fixed moment, so the results for hours are exact sums; the RFC 3339 cases do not depend on
  // it.
  const int64_t now = 1'700'000'000'000;
  // `want` is empty where the text must be refused. The valid dates are one moment written with
  // different zones: 19:30 at -04:30 on the 23rd is midnight UTC on the 24th, and ".25" adds 250
  // ms. 87840 and 87841 lie on either side of the limit on hours. February 29 is refused because
  // timegm turns it into March 1 in 2026.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"24", now + 24 * 3600000},
      {"0.5", now + 1800000},
      {"87840", now + 87840LL * 3600000},
      {"2026-12-24T08:00:00+08:00", 1'798'070'400'000},
      {"2026-12-24T00:00:00Z", 1'798'070'400'000},
      {"2026-12-24t00:00:00.25z", 1'798'070'400'250},
      {"2026-12-23T19:30:00-04:30", 1'798'070'400'000},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"87841", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2026-12-24T08:00:00", std::nullopt},  // no zone
      {"2026-02-29T08:00:00Z", std::nullopt},
      {"2026-12-24T24:00:00Z", std::nullopt},
      {"2026-12-24T08:00:00+08", std::nullopt},
      {"2026-12-24T08:00:00Z ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIgnoreEnd(c.text, now), c.want) << c.text;
}

}  // namespace
}  // namespace orvo::status
