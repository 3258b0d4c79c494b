// The real orvo binary with the alert task on its server database and a webhook receiver in the
// test. The receiver holds one delivery while the process gets SIGTERM; the process finishes that
// send, sends nothing more and stops; started again, it sends the rest. Every message arrives
// exactly once, and the database agrees.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "core/format.h"
#include "core/localtime.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"
#include "users/token.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr int kSubscribers = 12;

// Counts the deliveries by their number; holds the `hold_at`-th until `Release`.
class Receiver {
 public:
  explicit Receiver(int hold_at) : hold_at_(hold_at) {
    server_.router().Handle("/hook", [this](http::ResponseWriter& w, http::Request& r) {
      std::unique_lock lock(mu_);
      ++deliveries_[r.header.Get("X-Orvo-Delivery")];
      if (++received_ == hold_at_) {
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holding_; });
      }
      w.WriteHeader(200);
    });
  }
  ~Receiver() { Release(); }
  std::string url() const { return server_.url() + "/hook"; }
  bool Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  int Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::map<std::string, int> Deliveries() {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  const int hold_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  int received_ = 0;                       // guarded by mu_
  bool holding_ = false;                   // guarded by mu_
  std::map<std::string, int> deliveries_;  // guarded by mu_
  testing::EndpointServer server_;
};

// A device row with one heartbeat row at `updated`.
void device(storage::Pool& db, const std::string& skavid, const std::string& name,
            const std::string& type, const std::string& parent, int64_t updated) {
  const int64_t id =
      storage::Exec(db,
                    "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,"
                    "category,parent,updated) VALUES ('N1',?,?,2,?,?,?,?)",
                    skavid, name, type, type == "station" ? "station" : "camera", parent, updated)
          .LastInsertId();
  storage::Exec(db,
                "INSERT INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,'{}',?)",
                id, DayText(updated), updated);
}

int64_t count(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

TEST(Alerts, SigtermInTheMiddleOfSendingSendsNothingTwice) {
  testing::TestDatabase db;
  storage::Pool& pool = *db.pool();
  testing::FakeUms ums;
  testing::TempDir dir;
  Receiver receiver(4);
  // A camera that lost contact 60 hours ago, and subscribers each on their own message.
  device(pool, "77", "c77", "camera", "0", NowMs() - 60 * 3600000LL);
  for (int i = 0; i < kSubscribers; ++i)
    storage::Exec(pool,
                  "INSERT INTO orvo_alert_subs (user,channel,target,created) VALUES "
                  "(?,'webhook','ops',0)",
                  Sprintf("user%d", i));

  const int port = testing::FreePort();
  const std::string conf =
      dir.Write("orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                                     "database:\n  srv: {host: 127.0.0.1, port: %d, name: %s}\n"
                                     "server: {db: srv, http: true}\n"
                                     "alerts: {every: 200ms, open_after: 0s, timeout: 30s, "
                                     "webhooks: {ops: {url: '%s', secret: e2e-secret}}}\n",
                                     port, testing::RandomTokenSeed(), ums.addr(), db.dsn().port,
                                     db.name(), receiver.url()));
  {
    testing::Process orvo({testing::OrvoBinary(), "-conf", conf});
    ASSERT_TRUE(Eventually([&] { return receiver.Holding(); }, 60s, "the fourth delivery"))
        << orvo.Err();
    ::kill(orvo.pid(), SIGTERM);
    ASSERT_TRUE(Eventually([&] { return orvo.Err().find("received SIGTERM") != std::string::npos; },
                           30s, "the stop begun"))
        << orvo.Err();
    receiver.Release();
    EXPECT_EQ(orvo.Wait(30s), 0) << orvo.Err();
  }
  EXPECT_EQ(receiver.Received(), 4) << "nothing is sent after the stop";
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=1"), 4)
      << "the send under way at the stop is recorded";
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=0"), kSubscribers - 4);

  testing::Process again({testing::OrvoBinary(), "-conf", conf});
  ASSERT_TRUE(Eventually(
      [&] {
        return count(pool, "SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=1") == kSubscribers;
      },
      60s, "every message sent after the restart"))
      << again.Err();
  EXPECT_EQ(receiver.Received(), kSubscribers);
  const auto deliveries = receiver.Deliveries();
  EXPECT_EQ(deliveries.size(), static_cast<size_t>(kSubscribers));
  for (const auto& [delivery, times] : deliveries) EXPECT_EQ(times, 1) << "delivery " << delivery;
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM orvo_alerts"), 1);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM orvo_alert_msgs"), kSubscribers);
}

// The alert pages in headless Chromium at phone size (e2e/web/alerts.mjs), signed in with a
// token of the service: a lost station with two cameras is one alert; it is acknowledged with a
// comment; a subscription is added and removed.
TEST(Alerts, PagesInABrowser) {
  testing::TestDatabase db;
  storage::Pool& pool = *db.pool();
  testing::FakeUms ums;
  testing::TempDir dir;
  const int64_t lost = NowMs() - 60 * 3600000LL;
  device(pool, "77", "s77", "station", "0", lost);
  device(pool, "78", "c78", "camera", "77", lost);
  device(pool, "79", "c79", "camera", "77", lost);
  const std::string seed = testing::RandomTokenSeed();
  const int port = testing::FreePort();
  const std::string conf =
      dir.Write("orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                                     "database:\n  srv: {host: 127.0.0.1, port: %d, name: %s}\n"
                                     "server: {db: srv, http: true}\n"
                                     "alerts: {every: 200ms, open_after: 0s}\n",
                                     port, seed, ums.addr(), db.dsn().port, db.name()));
  testing::Process orvo({testing::OrvoBinary(), "-conf", conf});
  ASSERT_TRUE(Eventually([&] { return count(pool, "SELECT COUNT(*) FROM orvo_alerts") == 1; }, 60s,
                         "the station's alert"))
      << orvo.Err();

  auto run = testing::RunBrowser(
      "e2e/web/alerts.mjs",
      {{"ORVO_URL", Sprintf("http://127.0.0.1:%d", port)},
       {"ORVO_TOKEN", users::Token(testing::TokenKey(seed))
                          .New(13800000000, std::chrono::system_clock::now() + 1h)},
       {"ORVO_USER", "13800000000"}},
      180s, ORVO_SHOTS_DIR);
  EXPECT_EQ(run.status, 0) << "the browser test failed (output above)\norvo:\n" << orvo.Err();
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM orvo_alerts WHERE acked_by='13800000000'"), 1);
}

}  // namespace
}  // namespace orvo
