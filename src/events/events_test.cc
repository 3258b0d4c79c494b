// The event log over real HTTP on the private MariaDB.

#include "events/events.h"

#include <gtest/gtest.h>

#include "core/localtime.h"
#include "core/task.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/faultproxy/fault_proxy.h"
#include "testing/guard/test_guard.h"
#include "testing/support/eventually.h"
#include "testing/ums/fake_ums.h"
#include "users/ums.h"

namespace orvo::events {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class EventsTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    storage::Exec(*db_->pool(), "DELETE FROM orvo_events");
    RegisterEvents(server_.router(), orvo::testing::TestGuard().Action(), db_->pool());
  }

  long post(const std::string& form, std::vector<std::string> headers = {}) {
    return server_.PostForm("/api/event", form, std::move(headers)).status;
  }
  json list() { return orvo::testing::Envelope(server_.Get("/api/event"))["data"]; }
  int64_t count() {
    int64_t n = 0;
    storage::Scan(storage::Query(*db_->pool(), "SELECT COUNT(*) FROM orvo_events"), n);
    return n;
  }

  orvo::testing::EndpointServer server_;
};

TEST_F(EventsTest, SameSourceTitleAndDetailReplaceTheEarlierEvent) {
  EXPECT_EQ(list(), json::array());
  ASSERT_EQ(post("source=s1&level=2&type=server&title=disk&detail=full"), 200);
  ASSERT_EQ(post("source=s1&level=1&type=device&title=disk&detail=full"), 200);
  ASSERT_EQ(post("source=s2&type=weird&title=disk&detail=full"), 400);  // type outside the list
  ASSERT_EQ(post("source=s2&level=3&title=disk&detail=full"), 400);
  ASSERT_EQ(post("source=s2&type=extern&title=disk&detail=full"), 200);
  ASSERT_EQ(post("level=2&title=no source"), 200);  // stores nothing
  json events = list();
  ASSERT_EQ(events.size(), 2u) << events;
  EXPECT_EQ(events[0]["from"], "s2");  // newest first
  EXPECT_EQ(events[0]["level"], 0);
  EXPECT_EQ(events[0]["icon"], "bi-plugin");
  EXPECT_EQ(events[1], json({{"detail", "full"},
                             {"from", "s1"},
                             {"icon", "bi-router"},
                             {"level", 1},
                             {"time", events[1]["time"]},
                             {"title", "disk"}}));
  EXPECT_EQ(events[1]["time"].get<std::string>().size(), 19u);  // YYYY-MM-DD hh:mm:ss
  storage::Exec(*db_->pool(),
                "INSERT INTO orvo_events (source,level,type,title,received) VALUES "
                "('x',0,'alarm','t',0)");
  EXPECT_EQ(list()[2]["icon"], "");
  EXPECT_EQ(list()[2]["time"], "1970-01-01 08:00:00");
}

TEST_F(EventsTest, ExpiryByLevel) {
  const int64_t now = NowMs(), hour = 3600000;
  for (const auto& [level, age] : std::vector<std::pair<int, int64_t>>{{0, 23 * hour},
                                                                       {0, 25 * hour},
                                                                       {1, 47 * hour},
                                                                       {1, 49 * hour},
                                                                       {2, 71 * hour},
                                                                       {2, 73 * hour}}) {
    storage::Exec(*db_->pool(),
                  "INSERT INTO orvo_events (source,level,type,title,received) VALUES (?,?,?,?,?)",
                  "src", level, "other", std::to_string(age / hour), now - age);
  }
  EXPECT_EQ(clearExpiredEvents(*db_->pool(), now), 3);
  EXPECT_EQ(clearExpiredEvents(*db_->pool(), now), 0);
  std::vector<std::string> left;
  for (const json& e : list()) left.push_back(e["title"]);
  EXPECT_EQ(left, (std::vector<std::string>{"23", "47", "71"}));
}

// A failed expiry pass is retried after the pass's own interval (shortened here), and the
// first pass after the database's return removes what has expired.
TEST_F(EventsTest, AFailedExpiryPassIsRetriedAfterItsInterval) {
  const storage::DSN server = orvo::testing::TestDatabase::ServerDSN();
  orvo::testing::FaultProxy proxy(server.host, server.port);
  Background loops;
  startEventExpiry(loops, storage::MustConnect(db_->Through(proxy.port())), 300ms);
  EXPECT_TRUE(
      orvo::testing::Eventually([&] { return proxy.accepted() > 0; }, 30s, "a first expiry pass"));
  proxy.Hang();
  // Once the first failure has dropped the open link, every pass dials anew.
  const int64_t dials = proxy.accepted();
  EXPECT_TRUE(orvo::testing::Eventually([&] { return proxy.accepted() >= dials + 3; }, 30s,
                                        "three expiry passes against the hung database"));
  storage::Exec(*db_->pool(),
                "INSERT INTO orvo_events (source,level,type,title,received) VALUES "
                "('test',0,'other','old',1000)");
  proxy.Pass();
  EXPECT_TRUE(orvo::testing::Eventually([&] { return count() == 0; }, 30s,
                                        "the expired event removed once the database answers"));
}

TEST_F(EventsTest, PostIsGuardedGetIsOpen) {
  orvo::testing::FakeUms ums;
  orvo::testing::EndpointServer server;
  RegisterEvents(server.router(), orvo::testing::TestGuard(users::UMS(ums.addr())).Action(),
                 db_->pool());
  const std::vector<std::string> outside = {"X-Forwarded-For: 203.0.113.9"};
  EXPECT_EQ(server.PostForm("/api/event", "source=s&title=t", outside).status, 401);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(server.Get("/api/event", outside).status, 200);
}

}  // namespace
}  // namespace orvo::events
