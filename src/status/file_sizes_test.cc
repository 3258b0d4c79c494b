#include "status/file_sizes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/task.h"
#include "testing/db/test_database.h"
#include "testing/support/eventually.h"

namespace orvo::status {
namespace {

using storage::Pool;
using ::testing::ElementsAre;
using ::testing::Pair;

class FileSizesTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override { storage::Exec(pool(), "DELETE FROM orvo_params"); }

  FileSizeTable table_;

  static void param(const char* name, const char* value) {
    storage::Exec(pool(), "REPLACE INTO orvo_params (name,value,updated) VALUES (?,?,1)", name,
                  value);
  }
};

// Readers take whole tables while a writer replaces them (the race detector's case: each
// load is ordered before the store that follows it).
TEST(AvgFileSizes, ReadersSeeWholeTablesWhileTheyAreReplaced) {
  constexpr int kTables = 2000;
  FileSizeTable table;
  std::atomic<bool> torn = false;
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&torn, &table] {
        for (int i = 0; i < kTables; ++i) {
          std::shared_ptr<const FileSizes> t = table.Load();
          if (t && t->sizes.at("video") != 2 * t->sizes.at("photo")) torn = true;
        }
      });
    }
    for (int i = 0; i < kTables; ++i) {
      auto t = std::make_shared<FileSizes>();
      t->sizes = {{"photo", i}, {"video", 2 * i}};
      table.Publish(std::move(t));
    }
  }
  EXPECT_FALSE(torn);
}

TEST_F(FileSizesTest, ReadsAtMostEveryTwelveHours) {
  param("size.photo", "2000.5");
  param("size.video", "abc");
  param("size.", "7");
  param("sizes.log", "9");
  const int64_t t = 1714539845;
  EXPECT_TRUE(table_.Refresh(pool(), t));
  std::shared_ptr<const FileSizes> first = table_.Load();
  ASSERT_TRUE(first);
  EXPECT_THAT(first->sizes, ElementsAre(Pair("", 7), Pair("photo", 2000.5), Pair("video", 0)));
  EXPECT_EQ(first->lastUpdate, t);

  param("size.photo", "10");
  EXPECT_FALSE(table_.Refresh(pool(), t + 43200));
  EXPECT_EQ(table_.Load(), first);
  EXPECT_TRUE(table_.Refresh(pool(), t + 43201));
  EXPECT_EQ(table_.Load()->sizes.at("photo"), 10);
  EXPECT_EQ(first->sizes.at("photo"), 2000.5) << "a published table never changes";
}

// A young instance reads an empty table at start, before the collector's first file-size run;
// the run's averages show at the next cycle, and so do those of every later run.
TEST_F(FileSizesTest, ANewFileSizeRunIsReadAtTheNextCycle) {
  const int64_t t = 1714539845;
  EXPECT_TRUE(table_.Refresh(pool(), t));
  EXPECT_TRUE(table_.Load()->sizes.empty());
  EXPECT_FALSE(table_.Refresh(pool(), t + 60));

  storage::Exec(pool(), "REPLACE INTO orvo_params (name,value,updated) VALUES (?,?,?)",
                "size.photo", "2000", t * 1000 + 37000);
  EXPECT_TRUE(table_.Refresh(pool(), t + 120));
  EXPECT_EQ(table_.Load()->sizes.at("photo"), 2000);
  EXPECT_FALSE(table_.Refresh(pool(), t + 180));

  storage::Exec(pool(), "REPLACE INTO orvo_params (name,value,updated) VALUES (?,?,?)",
                "size.photo", "2500", (t + 39600) * 1000);
  EXPECT_TRUE(table_.Refresh(pool(), t + 39660));
  EXPECT_EQ(table_.Load()->sizes.at("photo"), 2500);
}

TEST_F(FileSizesTest, AFailedReadKeepsThePreviousTable) {
  param("size.photo", "2000");
  ASSERT_TRUE(table_.Refresh(pool(), 1000));
  std::shared_ptr<const FileSizes> before = table_.Load();
  storage::Exec(pool(), "RENAME TABLE orvo_params TO orvo_params_away");
  EXPECT_THROW(table_.Refresh(pool(), 100000), Error);
  storage::Exec(pool(), "RENAME TABLE orvo_params_away TO orvo_params");
  EXPECT_EQ(table_.Load(), before);
}

TEST_F(FileSizesTest, BackgroundLoopPublishesAtOnce) {
  param("size.video", "3000");
  auto table = std::make_shared<FileSizeTable>();
  Background loops;
  startAverageFileSizeRefresh(loops, db_->pool(), table);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return table->Load() != nullptr; },
                                        std::chrono::seconds(30), "a published table"));
  EXPECT_EQ(table->Load()->sizes.at("video"), 3000);
}

}  // namespace
}  // namespace orvo::status
