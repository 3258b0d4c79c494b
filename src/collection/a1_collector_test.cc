#include "collection/a1_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <tuple>

#include "core/format.h"
#include "core/localtime.h"
#include "core/task.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/platform1/platform1.h"
#include "testing/recompute/a1_rows.h"
#include "testing/support/eventually.h"

namespace {

using namespace orvo;
using namespace orvo::collection;
using orvo::model::a1Heartbeats;
using orvo::model::Daily;
using orvo::testing::Platform1;
using orvo::testing::Platform1Options;
using orvo::testing::Sim1Entry;
using storage::Pool;
using storage::Record;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Row = orvo::testing::A1Row;
using Key = orvo::testing::A1Key;

constexpr int64_t kHour = 3600;

class A1CollectorTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t :
         {"auth_hierarchy", "reserve", "location", "station", "device_heartbeat_log",
          "identification", "reserve_later", "location_later"}) {
      storage::Exec(pool(), std::string("DROP TABLE IF EXISTS ") + t);
    }
    for (const char* t : {"orvo_devices", "orvo_heartbeats", "orvo_networks"}) {
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    }
  }
  void TearDown() override { db_->pool()->SetRetryPause(60s); }

  // Two days of activity ending at 14:00 local time yesterday: three local days.
  static Platform1Options options() {
    Platform1Options o;
    o.seed = 20240501;
    o.endMs = (LocalMidnight(NowMs() / 1000) - 10 * kHour) * 1000;
    return o;
  }

  // Runs both collectors until neither collects; returns the entries collected.
  static int64_t collectAll(const NetLookup& lookup) {
    int64_t total = 0;
    for (int runs = 0; runs < 100; ++runs) {
      int64_t n = fetchStationHeartbeats(pool()) + fetchCameraHeartbeats(pool(), lookup);
      if (n == 0) break;
      total += n;
    }
    return total;
  }

  static std::map<Key, Row> stored() { return orvo::testing::StoredA1Rows(pool()); }
  static std::map<Key, Row> expected(const Platform1& p, const std::set<std::string>& known,
                                     const std::vector<Sim1Entry>& entries) {
    return orvo::testing::ExpectedA1Rows(p, known, entries);
  }
  static void expectRows(const std::map<Key, Row>& got, const std::map<Key, Row>& want) {
    orvo::testing::ExpectA1Rows(got, want);
  }
};

TEST_F(A1CollectorTest, FoldsEveryEntryIntoItsDailyRow) {
  Platform1 p(options());
  // Half the log first, the rest after a collection, so rows of the day in between merge
  // with what is stored.
  const size_t half = p.entries().size() / 2;
  p.Write(pool(), half);
  NetLookup lookup;
  lookup.load(pool());
  const int64_t first = collectAll(lookup);
  p.WriteEntries(pool(), half, p.entries().size());
  const int64_t second = collectAll(lookup);

  std::map<Key, Row> want = expected(p, {"61", "62", "3307"}, p.entries());
  std::map<Key, Row> got = stored();
  EXPECT_EQ(got, want);
  std::set<std::string> days;
  int64_t uploads = 0;
  for (const auto& [key, row] : want) {
    days.insert(std::get<2>(key));
    uploads += row.up24_photo + row.up24_video;
  }
  EXPECT_EQ(days.size(), 3u);  // the run spans days
  EXPECT_GT(uploads, 0);
  // Every entry of a known device is collected once: strays and unknown numbers are not.
  size_t collectable = 0;
  for (const auto& e : p.entries()) collectable += p.devices()[e.device].network >= 0;
  EXPECT_EQ(first + second, static_cast<int64_t>(collectable));
}

TEST_F(A1CollectorTest, SkipsCamerasWhileTheirNumberIsUnknown) {
  Platform1 p(options());
  p.Write(pool());
  // Before the lookup is loaded nothing of the cameras is collected and the watermark stays.
  NetLookup empty;
  EXPECT_EQ(fetchCameraHeartbeats(pool(), empty), 0);
  EXPECT_EQ(fetchCameraHeartbeats(pool(), empty), 0);

  // The lookup as the platform's hierarchy gives it: reserve 3 and location 3 share an id.
  NetLookup loaded;
  loaded.load(pool());
  EXPECT_EQ(loaded.find("3307"), "5009");
  EXPECT_EQ(loaded.find("61"), "5001");
  EXPECT_EQ(loaded.find("9900"), std::nullopt);
  // A lookup that does not know the location yet.
  NetLookup known;
  known.set("61", "5001");
  known.set("62", "7113");
  collectAll(known);

  std::map<Key, Row> want = expected(p, {"61", "62"}, p.entries());
  EXPECT_EQ(stored(), want);
}

TEST_F(A1CollectorTest, EntriesOfUnknownStationsHoldNothingBack) {
  Platform1Options o = options();
  o.days = 1;
  o.stationsPerNetwork = 1;
  o.camerasPerStation = 1;
  o.strayStationEntries = 1500;  // more than a page before the first known entry
  Platform1 p(o);
  p.Write(pool());
  EXPECT_GT(fetchStationHeartbeats(pool()), 0);
  NetLookup lookup;
  lookup.load(pool());
  collectAll(lookup);
  EXPECT_EQ(stored(), expected(p, {"61", "62", "3307"}, p.entries()));
}

// Entries of stations without a `station` row are passed a few pages per run: a run that
// finds nothing to collect stops at its page cap and says so, and the next run reads on from
// there instead of walking from the watermark again, until the known entries behind them.
TEST_F(A1CollectorTest, UnknownStationsArePassedAFewPagesPerRun) {
  Platform1Options o = options();
  o.days = 1;
  o.stationsPerNetwork = 1;
  o.camerasPerStation = 1;
  o.strayStationEntries = 4500;  // 4.5 pages before the first known entry
  Platform1 p(o);
  p.Write(pool());

  A1Paging paging;
  paging.maxPages = 2;
  ::testing::internal::CaptureStderr();
  std::vector<std::pair<bool, bool>> runs;  // collected any, stopped at the cap
  for (int i = 0; i < 3; ++i) {
    const int64_t n = fetchStationHeartbeats(pool(), paging);
    runs.emplace_back(n > 0, paging.capped);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs,
            (std::vector<std::pair<bool, bool>>{{false, true}, {false, true}, {true, false}}));
  const std::string line = "station log: no entry to collect in 2 pages from second ";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_EQ(paging.after, -1);  // the watermark leads again

  while (fetchStationHeartbeats(pool(), paging) > 0) {
  }
  NetLookup lookup;
  lookup.load(pool());
  collectAll(lookup);
  EXPECT_EQ(stored(), expected(p, {"61", "62", "3307"}, p.entries()));
}

// The camera task matches entries to networks only once the numbers are known: while the
// lookup cannot load it waits, instead of walking the log with nothing to match (and going
// past every entry), and it collects every camera entry when the lookup has loaded.
TEST_F(A1CollectorTest, CameraTaskWaitsForTheFirstLookup) {
  Platform1 p(options());
  p.Write(pool());
  storage::Exec(pool(), "RENAME TABLE reserve TO reserve_later, location TO location_later");
  const std::map<Key, Row> want = expected(p, {"61", "62", "3307"}, p.entries());
  auto rowsOf = [](const std::map<Key, Row>& rows, const std::string& type) {
    return std::count_if(rows.begin(), rows.end(),
                         [&](const auto& r) { return std::get<0>(r.first) == type; });
  };
  ASSERT_GT(rowsOf(want, "camera"), 0);

  LoopTiming fast;
  fast.busy = 10ms;
  fast.idle = 50ms;
  db_->pool()->SetRetryPause(fast.idle);  // the lookup's next try after a failed load
  CollectorBoard board;
  auto lookup = std::make_shared<NetLookup>();
  Background loops;
  startA1Processor(loops, db_->pool(), board, fast, lookup);
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] { return rowsOf(stored(), "station") == rowsOf(want, "station"); }, 20s,
      "the station rows"));
  ASSERT_FALSE(lookup->find("61"));
  EXPECT_EQ(rowsOf(stored(), "camera"), 0);

  storage::Exec(pool(), "RENAME TABLE reserve_later TO reserve, location_later TO location");
  EXPECT_TRUE(orvo::testing::Eventually([&] { return stored() == want; }, 20s, "every row"));
}

// Stations and cameras that report in the same second: 2,500 of them at once, and runs of
// equal seconds around the 1000th and the 2000th entry after the watermark, where pages end.
// Entries of the newest second may also come in after a run has read that second. Every entry
// reaches its day's row once.
TEST_F(A1CollectorTest, EqualSecondsAtPageEdgesAreCollectedOnce) {
  Platform1Options o = options();
  o.days = 1;
  o.stationsPerNetwork = 834;
  o.camerasPerStation = 1;
  o.strayStationEntries = 0;
  o.interval = 8 * kHour;
  Platform1 p(o);
  // Each known device's first two entries; the first ones of all devices come first, so a run
  // of equal seconds within them holds distinct devices.
  std::map<bool, std::vector<Sim1Entry>> first, second;  // by camera
  std::set<size_t> seen, seenTwice;
  for (const Sim1Entry& e : p.entries()) {
    const auto& d = p.devices()[e.device];
    if (d.network < 0) continue;
    if (seen.insert(e.device).second) {
      first[d.camera].push_back(e);
    } else if (seenTwice.insert(e.device).second) {
      second[d.camera].push_back(e);
    }
  }

  struct Case {
    const char* name;
    size_t entries;
    std::vector<std::pair<size_t, size_t>> ties;  // [from, to) positions sharing one second
  };
  const Case cases[] = {
      {"one second", 2500, {{0, 2500}}},
      {"across both page ends", 3100, {{990, 1010}, {1900, 2100}}},
      {"ending and starting at page ends", 3100, {{900, 1000}, {2000, 2080}}},
      {"a full page, then more in the same second", 2400, {{0, 1000}, {1000, 2400}}},
  };
  p.Write(pool(), 0);
  NetLookup lookup;
  lookup.load(pool());
  for (bool camera : {false, true}) {
    std::vector<Sim1Entry> order = first[camera];
    ASSERT_GE(order.size(), 2500u);  // ties within the first ones
    order.insert(order.end(), second[camera].begin(), second[camera].end());
    ASSERT_GE(order.size(), 3100u);
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%s, %s", camera ? "cameras" : "stations", c.name));
      for (const char* t : {"device_heartbeat_log", "orvo_devices", "orvo_heartbeats"}) {
        storage::Exec(pool(), std::string("DELETE FROM ") + t);
      }
      // Seconds apart from an hour after the platform's span, except in a tie.
      const int64_t base = o.endMs / 1000 + kHour;
      std::vector<Sim1Entry> entries;
      for (size_t i = 0; i < c.entries; ++i) {
        size_t at = i;
        for (auto [from, to] : c.ties) {
          if (i >= from && i < to) at = from;
        }
        entries.push_back(order[i]);
        entries.back().createTs = base + static_cast<int64_t>(at);
      }
      // Half of the first tie, collected, then the rest of the log.
      const size_t half = c.ties.front().first + (c.ties.front().second - c.ties.front().first) / 2;
      p.WriteEntries(pool(), {entries.begin(), entries.begin() + half});
      int64_t collected = collectAll(lookup);
      p.WriteEntries(pool(), {entries.begin() + half, entries.end()});
      collected += collectAll(lookup);
      EXPECT_EQ(collected, static_cast<int64_t>(entries.size()));
      expectRows(stored(), expected(p, {"61", "62", "3307"}, entries));
    }
  }
}

TEST_F(A1CollectorTest, NetworksAreRewrittenWithTheirTitles) {
  storage::Exec(pool(),
                "INSERT INTO orvo_networks (name,title,updated) VALUES ('A:nnr.5001','old',1)");
  const int64_t before = NowMs();
  fetchNetworksA1(pool());
  std::map<std::string, std::string> titles;
  for (const Record& r :
       storage::FetchRows(storage::Query(pool(), "SELECT name,title,updated FROM orvo_networks"))) {
    titles[r.Str("name")] = r.Str("title");
    EXPECT_GE(r.Int("updated"), before);
  }
  EXPECT_EQ(titles, (std::map<std::string, std::string>{
                        {"A:nnr.5001", "vizizer"},
                        {"A:nnr.7113", "zovudozazazez"},
                        {"A:nnr.5009", "zideziruvizuvi"},
                        {"A:nnr.7565", "zadidoradaze"},
                        {"A:nnr.5003", "rezuzavazorede"},
                        {"A:nnr.5027", "rovuvavazoredozaz"},
                    }));
}

TEST(A1DateOf, LocalMidnight) {
  // 2024-05-01 00:30 and 23:59:59 in Asia/Shanghai, both on the same local day.
  EXPECT_EQ(dateOf(1714494600), 1714492800);
  EXPECT_EQ(dateOf(1714579199), 1714492800);
}

}  // namespace
