// The real orvo binary with the alert task on its server database and a webhook receiver in the
// test. The receiver holds one delivery while the process gets SIGTERM; the process finishes that
// send, sends nothing more and stops; started again, it sends the rest. Every message arrives
// exactly once, and the database agrees.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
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
  const int64_t lost = NowMs() - 60 * 3600000LL;
  const int64_t id = storage::Exec(pool,
                                   "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,"
                                   "category,parent,updated) VALUES ('N1','77','c77',2,'camera',"
                                   "'camera',0,?)",
                                   lost)
                         .LastInsertId();
  storage::Exec(pool,
                "INSERT INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,'{}',?)",
                id, DayText(lost), lost);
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

}  // namespace
}  // namespace orvo
