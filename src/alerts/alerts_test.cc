// Alerts on the private MariaDB: the watch over the devices' evaluation, planning with claims,
// delivery to a webhook receiver on our own server and the fake WeChat, and the endpoints.

#include "alerts/alerts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/localtime.h"
#include "forecast/forecast.h"
#include "model/heartbeat.h"
#include "status/device_cache.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/ums/fake_ums.h"
#include "testing/wxfake/wx_fake.h"

namespace orvo::alerts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
constexpr int64_t kMinute = 60000, kHour = 3600000;

// A webhook receiver: records each POST's body and headers and answers with `status`.
class Receiver {
 public:
  Receiver() {
    server_.router().Handle("/hook", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu_);
      bodies_.push_back(json::parse(r.body));
      signatures_.push_back(r.header.Get("X-Orvo-Signature"));
      deliveries_.push_back(r.header.Get("X-Orvo-Delivery"));
      raw_.push_back(r.body);
      w.WriteHeader(status_);
    });
  }
  std::string url() const { return server_.url() + "/hook"; }
  void SetStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  std::vector<json> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Signatures() const {
    std::lock_guard lock(mu_);
    return signatures_;
  }
  std::vector<std::string> Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  std::vector<std::string> Deliveries() const {
    std::lock_guard lock(mu_);
    return deliveries_;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 200;                     // guarded by mu_
  std::vector<json> bodies_;             // guarded by mu_
  std::vector<std::string> signatures_;  // guarded by mu_
  std::vector<std::string> deliveries_;  // guarded by mu_
  std::vector<std::string> raw_;         // guarded by mu_
  orvo::testing::EndpointServer server_;
};

class AlertsTest : public orvo::testing::DatabaseTest {
 protected:
  void SetUp() override {
    for (const char* t : {"orvo_alerts", "orvo_alert_seen", "orvo_alert_subs", "orvo_alert_msgs",
                          "orvo_alert_claims", "orvo_events", "orvo_devices", "orvo_heartbeats",
                          "orvo_ignore", "orvo_users", "orvo_networks", "orvo_bindings"})
      storage::Exec(pool(), std::string("DELETE FROM ") + t);
    settings_.open_after = 10min;
    settings_.repeat_every = 4h;
    settings_.escalate_after = 12h;
    settings_.retry_first = 1min;
    settings_.retry_most = 10min;
    settings_.retry_limit = 3;
    settings_.timeout = 5s;
    settings_.base_url = "https://orvo.example";
    settings_.webhooks["ops"] = {receiver_.url(), "s3cret"};
    settings_.escalation["N1"] = {{"webhook", "ops"}};
    send_ = Channels(settings_, nullptr);
  }

  // A device with one heartbeat row at `updated` (ms) holding `props`; returns its row id.
  int64_t device(const std::string& network, int64_t skavid, const std::string& type,
                 int64_t parent, int64_t updated, const std::string& props = "{}") {
    const int64_t id =
        storage::Exec(pool(),
                      "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,"
                      "updated) VALUES (?,?,?,2,?,?,?,?)",
                      network, std::to_string(skavid), type.substr(0, 1) + std::to_string(skavid),
                      type, model::categoryOf(type), parent, updated)
            .LastInsertId();
    storage::Exec(pool(),
                  "INSERT INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,?,?)", id,
                  DayText(updated), props, updated);
    return id;
  }

  // A subscription of `user` straight into the table.
  int64_t subscribe(const std::string& channel, const std::string& target,
                    const std::string& networks = "[]", int quiet_from = -1, int quiet_to = -1,
                    bool digest = false) {
    return storage::Exec(pool(),
                         "INSERT INTO orvo_alert_subs (user,networks,kinds,channel,target,"
                         "quiet_from,quiet_to,digest,created) VALUES ('u1',?,'[]',?,?,?,?,?,0)",
                         networks, channel, target, quiet_from, quiet_to, digest ? 1 : 0)
        .LastInsertId();
  }

  int64_t count(const std::string& sql) {
    int64_t n = 0;
    storage::Scan(storage::Query(pool(), sql), n);
    return n;
  }

  // Watch over the seeded devices at `at`.
  int watch(int64_t at) {
    status::DeviceCache cache(db_->pool(), nullptr);
    auto problems = DeviceProblems(std::shared_ptr<status::DeviceCache>(&cache, [](auto*) {}));
    return Watch(pool(), problems(std::chrono::system_clock::now()), settings_, at);
  }
  // A plan and a delivery pass at `at`; returns the messages sent.
  int cycle(int64_t at) {
    Plan(pool(), settings_, at);
    return Deliver(pool(), send_, settings_, at);
  }

  Settings settings_;
  Sender send_;
  Receiver receiver_;
  const int64_t now_ = NowMs();
};

TEST_F(AlertsTest, ProblemsOpenAfterTheDelayAndResolveWhenTheyClear) {
  const int64_t lost = now_ - 60 * kHour, late = now_ - 45 * kHour;
  device("N1", 11, "camera", 0, lost);
  device("N1", 12, "camera", 0, now_, R"({"err_sd": true})");
  device("N1", 13, "camera", 0, late);  // merely late: no problem
  device("N1", 14, "camera", 0, lost);
  storage::Exec(pool(), "INSERT INTO orvo_ignore (skavid,updated) VALUES ('14',0)");

  EXPECT_EQ(watch(now_), 0) << "nothing opens before the delay";
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_seen"), 2);
  EXPECT_EQ(watch(now_ + 11 * kMinute), 2);
  EXPECT_EQ(watch(now_ + 12 * kMinute), 0) << "an open alert is not opened again";
  json open = ListAlerts(pool(), "N1", "open", 0);
  ASSERT_EQ(open.size(), 2u) << open;
  std::set<std::string> kinds;
  for (const json& a : open) kinds.insert(a["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"lost_contact", "bad_sd"}));

  // The camera is heard of again: its alert resolves, the other stays open.
  storage::Exec(pool(), "UPDATE orvo_devices SET updated=? WHERE skavid='11'", now_);
  EXPECT_EQ(watch(now_ + 13 * kMinute), 1);
  EXPECT_EQ(ListAlerts(pool(), "", "open", 0).size(), 1u);
  json resolved = ListAlerts(pool(), "", "resolved", 0);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["device"], "c11");
  EXPECT_TRUE(resolved[0]["resolved"].is_string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_events WHERE source='orvo alerts'"), 3)
      << "two openings and one resolution in the event log";
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_seen"), 1);
  // A problem that comes back later is a new alert, counted from when it was seen again.
  storage::Exec(pool(), "UPDATE orvo_devices SET updated=? WHERE skavid='11'", lost);
  EXPECT_EQ(watch(now_ + 14 * kMinute), 0);
  EXPECT_EQ(watch(now_ + 25 * kMinute), 1);
  EXPECT_EQ(ListAlerts(pool(), "", "", 0).size(), 3u);
}

// A subscriber with role bindings hears only of the networks they see; with deny_unbound, one
// without bindings hears of nothing.
TEST_F(AlertsTest, SubscribersHearOnlyOfTheNetworksTheirBindingsShow) {
  const int64_t lost = now_ - 60 * kHour;
  device("N1", 11, "camera", 0, lost);
  device("N2", 21, "camera", 0, lost);
  storage::Exec(
      pool(),
      "INSERT INTO orvo_bindings (user,network,role,updated) VALUES ('u1','N1','viewer',0)");
  subscribe("webhook", "ops");
  settings_.open_after = 0ms;
  ASSERT_EQ(watch(now_), 2);
  EXPECT_EQ(cycle(now_), 1);
  ASSERT_EQ(receiver_.Bodies().size(), 1u);
  const json alerts = receiver_.Bodies()[0]["alerts"];
  ASSERT_EQ(alerts.size(), 1u) << alerts;
  EXPECT_EQ(alerts[0]["network"], "N1");

  storage::Exec(pool(), "UPDATE orvo_alert_subs SET user='u2'");
  storage::Exec(pool(), "DELETE FROM orvo_alert_claims");
  settings_.deny_unbound = true;
  EXPECT_EQ(cycle(now_ + kMinute), 0) << "an unbound subscriber hears of nothing";
}

TEST_F(AlertsTest, ALostStationIsOneAlertNamingItsCamerasAndOneMessage) {
  const int64_t lost = now_ - 60 * kHour;
  device("N1", 100, "station", 0, lost);
  for (int i = 1; i <= 10; ++i) device("N1", 100 + i, "camera", 100, lost);
  device("N1", 200, "camera", 0, lost);  // lost on its own
  subscribe("webhook", "ops");
  settings_.open_after = 0ms;
  ASSERT_EQ(watch(now_), 2);
  json alerts = ListAlerts(pool(), "", "", 0);
  ASSERT_EQ(alerts.size(), 2u);
  const json& station = alerts[0]["skavid"] == 100 ? alerts[0] : alerts[1];
  EXPECT_EQ(station["cameras"].size(), 10u) << station;
  // A camera heard of again leaves the station's list.
  storage::Exec(pool(), "UPDATE orvo_devices SET updated=? WHERE skavid='110'", now_);
  ASSERT_EQ(watch(now_), 0);
  EXPECT_EQ(ListAlerts(pool(), "", "", 0)[station == alerts[0] ? 0 : 1]["cameras"].size(), 9u);
  EXPECT_EQ(cycle(now_), 1);
  ASSERT_EQ(receiver_.Bodies().size(), 1u);
  EXPECT_EQ(receiver_.Bodies()[0]["alerts"].size(), 2u);
  EXPECT_EQ(cycle(now_ + kMinute), 0) << "nothing is sent twice";
}

TEST_F(AlertsTest, RepeatsUntilAcknowledgedAndEscalatesWhenNot) {
  device("N1", 11, "camera", 0, now_ - 60 * kHour);
  subscribe("webhook", "ops");
  settings_.open_after = 0ms;
  ASSERT_EQ(watch(now_), 1);
  const int64_t id = ListAlerts(pool(), "", "", 0)[0]["id"];

  struct Step {
    int64_t at;
    int sent;
    std::string reason;
  };
  for (const Step& s : std::vector<Step>{{0, 1, "open"},
                                         {kHour, 0, ""},
                                         {4 * kHour, 1, "repeat-1"},
                                         {5 * kHour, 0, ""},
                                         {8 * kHour + kMinute, 1, "repeat-2"},
                                         {12 * kHour, 2, "escalate"}}) {
    const size_t before = receiver_.Bodies().size();
    EXPECT_EQ(cycle(now_ + s.at), s.sent) << "at +" << s.at / kMinute << " min";
    if (s.sent == 0) continue;
    const json last = receiver_.Bodies().back();
    EXPECT_EQ(receiver_.Bodies().size(), before + s.sent);
    EXPECT_EQ(last["alerts"][0]["id"], id);
    // The repeat and the escalation go out in the same pass, to two recipients.
    std::set<std::string> reasons;
    for (size_t i = before; i < receiver_.Bodies().size(); ++i)
      reasons.insert(receiver_.Bodies()[i]["alerts"][0]["reason"].get<std::string>());
    EXPECT_TRUE(reasons.count(s.reason)) << last;
  }
  // Every message carries the signature of its exact body and its own delivery number.
  const auto raw = receiver_.Raw();
  const auto signatures = receiver_.Signatures();
  for (size_t i = 0; i < raw.size(); ++i)
    EXPECT_EQ(signatures[i], "sha256=" + Signature("s3cret", raw[i]));
  const auto deliveries = receiver_.Deliveries();
  EXPECT_EQ(std::set<std::string>(deliveries.begin(), deliveries.end()).size(), deliveries.size());

  storage::Exec(pool(), "UPDATE orvo_alerts SET acked=1,acked_by='u1' WHERE id=?", id);
  EXPECT_EQ(cycle(now_ + 16 * kHour), 0) << "an acknowledged alert is not repeated";

  // Resolved, it is reported once to the subscriber who was sent it (not to the contact).
  ASSERT_EQ(Watch(pool(), {}, settings_, now_ + 17 * kHour), 1);
  EXPECT_EQ(cycle(now_ + 17 * kHour), 1);
  EXPECT_EQ(receiver_.Bodies().back()["alerts"][0]["reason"], "resolved");
  EXPECT_NE(receiver_.Bodies().back()["text"].get<std::string>().find("已恢复"), std::string::npos);
  EXPECT_EQ(cycle(now_ + 18 * kHour), 0);
}

TEST_F(AlertsTest, ABurstIsOneMessagePerSubscriberAndChannel) {
  orvo::testing::FakeWeChat wx("app", "secret");
  wechat::Settings ws;
  ws.appid = "app";
  ws.secret = "secret";
  ws.api_host = ws.auth_host = wx.host();
  ws.scheme = "http";
  send_ = Channels(settings_, std::make_shared<wechat::Account>(ws));
  subscribe("webhook", "ops");
  subscribe("wechat", "openid-1");
  subscribe("webhook", "ops", R"(["N2"])");  // another network: nothing
  settings_.open_after = 0ms;
  std::vector<Problem> burst;
  for (int i = 0; i < 1000; ++i) burst.push_back({"N1", "lost_contact", 1000 + i, "c", {}, {}});
  ASSERT_EQ(Watch(pool(), burst, settings_, now_), 1000);
  EXPECT_EQ(cycle(now_), 2);
  ASSERT_EQ(receiver_.Bodies().size(), 1u);
  EXPECT_EQ(receiver_.Bodies()[0]["alerts"].size(), 1000u);
  ASSERT_EQ(wx.Messages().size(), 1u);
  EXPECT_EQ(wx.Messages()[0]["touser"], "openid-1");
  EXPECT_EQ(cycle(now_ + kMinute), 0);
}

// A camera's daily row `ago` days before today: battery `power` percent, `shots` taken so far,
// stored `later` ms after the day's first reading.
void forecastDay(storage::Pool& db, int64_t id, int64_t today, int ago, float power, int64_t shots,
                 int64_t later = 0) {
  model::a2Heartbeats h;
  const std::string date = forecast::DayKey(today - ago);
  h.power.Add(DayStart(date) + 9 * 3600, power);
  h.disk_cap = 1000;
  h.disk_used = 100;
  h.photo_num = shots;
  storage::Exec(db, "REPLACE INTO orvo_heartbeats (device_id,props,date,updated) VALUES (?,?,?,?)",
                id, nlohmann::ordered_json(h).dump(), date,
                (DayStart(date) + 9 * 3600) * 1000 + later);
}

TEST_F(AlertsTest, ForecastsDueAndAnomaliesOpenAlertsAndResolveWhenTheyClear) {
  storage::Exec(pool(), "INSERT INTO orvo_networks (name,title,updated) VALUES ('N1','N1',0)");
  const int64_t today = *forecast::DayNumber(DayText(now_));
  const int64_t draining = device("N1", 501, "camera", 0, now_),
                ignored = device("N1", 502, "camera", 0, now_),
                slow = device("N1", 503, "camera", 0, now_),
                silent = device("N1", 504, "camera", 0, now_);
  storage::Exec(pool(), "INSERT INTO orvo_ignore (skavid,updated) VALUES ('502',0)");
  for (int ago = 10; ago >= 0; --ago) {
    const int64_t shots = 15 * (11 - ago);
    forecastDay(pool(), draining, today, ago, 30 + 2 * ago, shots);  // 20 % in 5 days
    forecastDay(pool(), ignored, today, ago, 30 + 2 * ago, shots);
    forecastDay(pool(), slow, today, ago, 90 + 2 * ago, shots);  // 20 % in 35 days
    forecastDay(pool(), silent, today, ago, 90, ago > 8 ? shots : 30);
  }
  subscribe("webhook", "ops");
  settings_.webhooks["ops2"] = settings_.webhooks["ops"];
  send_ = Channels(settings_, nullptr);
  storage::Exec(pool(),
                "INSERT INTO orvo_alert_subs (user,networks,kinds,channel,target,quiet_from,"
                "quiet_to,digest,created) VALUES ('u2','[]','[\"battery_due\"]','webhook','ops2',"
                "-1,-1,0,0)");

  forecast::Settings fs;
  ProblemSource source = ForecastProblems(db_->pool(), fs, 7);
  auto watchAt = [&](int64_t at) {
    return Watch(pool(), source(std::chrono::system_clock::now()), settings_, at);
  };
  EXPECT_EQ(watchAt(now_), 0) << "nothing opens before the delay";
  ASSERT_EQ(watchAt(now_ + 11 * kMinute), 2);
  json open = ListAlerts(pool(), "N1", "open", 0);
  std::map<std::string, json> byKind;
  for (const json& a : open) byKind[a["kind"].get<std::string>()] = a;
  ASSERT_EQ(byKind.size(), 2u) << open;
  EXPECT_EQ(byKind["battery_due"]["skavid"], 501);
  const std::string due = forecast::IsoDate(today + 5);
  EXPECT_NE(byKind["battery_due"]["title"].get<std::string>().find(due), std::string::npos)
      << byKind["battery_due"];
  EXPECT_EQ(byKind["anomaly_silent"]["skavid"], 504);
  EXPECT_FALSE(byKind["anomaly_silent"]["detail"].get<std::string>().empty());

  // One message per subscriber and channel: both alerts to the first, the battery to the second.
  EXPECT_EQ(cycle(now_ + 11 * kMinute), 2);
  std::vector<size_t> sizes;
  for (const json& b : receiver_.Bodies()) sizes.push_back(b["alerts"].size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(cycle(now_ + 12 * kMinute), 0);

  // Off: no due problems, only the anomaly.
  std::vector<Problem> off = ForecastProblems(db_->pool(), fs, 0)(std::chrono::system_clock::now());
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].kind, "anomaly_silent");

  // The battery is replaced and the camera takes pictures again: both resolve.
  forecastDay(pool(), draining, today, 0, 100, 15 * 11, kHour);
  forecastDay(pool(), silent, today, 0, 90, 300, kHour);
  EXPECT_EQ(watchAt(now_ + 13 * kMinute), 2);
  EXPECT_EQ(ListAlerts(pool(), "N1", "open", 0).size(), 0u);
}

TEST_F(AlertsTest, RetentionRemovesOldSentMessagesAndClaimsOfLongResolvedAlerts) {
  const int64_t old = now_ - 100 * 86400000LL, recent = now_ - 10 * 86400000LL;
  auto alert = [&](const std::string& subject, int64_t opened, int64_t resolved) {
    return storage::Exec(pool(),
                         "INSERT INTO orvo_alerts (subject,network,kind,skavid,opened,resolved) "
                         "VALUES (?,'N1','bad_sd',1,?,?)",
                         subject, opened, resolved)
        .LastInsertId();
  };
  auto claim = [&](int64_t alert, const std::string& kind, int64_t created) {
    storage::Exec(pool(),
                  "INSERT INTO orvo_alert_claims (alert_id,recipient,kind,msg_id,created) VALUES "
                  "(?,'sub:1',?,0,?)",
                  alert, kind, created);
  };
  claim(alert("a", old, old), "open", old);     // resolved long ago: goes
  claim(alert("b", old, recent), "open", old);  // resolved lately: stays
  claim(alert("c", old, 0), "open", old);       // open: stays
  claim(0, "digest-" + DayText(old), old);      // an old digest: goes
  claim(0, "digest-" + DayText(now_), now_);    // today's: stays
  // 1,500 old messages sent (more than one batch), one given up, one still to send, one recent.
  std::string sql =
      "INSERT INTO orvo_alert_msgs (recipient,channel,target,body,state,created) VALUES ";
  for (int i = 0; i < 1500; ++i)
    sql += Sprintf("%s('sub:1','webhook','ops','{}',1,%d)", i ? "," : "", old);
  storage::Exec(pool(), sql + Sprintf(",('sub:1','webhook','ops','{}',2,%d)", old) +
                            Sprintf(",('sub:1','webhook','ops','{}',0,%d)", old) +
                            Sprintf(",('sub:1','webhook','ops','{}',1,%d)", recent));

  settings_.keep_days = 0;
  EXPECT_EQ(Prune(pool(), settings_, now_), 0) << "0 keeps everything";
  settings_.keep_days = 90;
  EXPECT_EQ(Prune(pool(), settings_, now_), 1503);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_msgs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_claims"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alerts"), 3) << "the alerts themselves stay";
  EXPECT_EQ(Prune(pool(), settings_, now_), 0);
}

TEST_F(AlertsTest, QuietHoursHoldMessagesAndDigestsComeOnceADay) {
  const int64_t midnight = LocalMidnight(now_ / 1000) * 1000;
  settings_.repeat_every = 20h;
  settings_.escalate_after = 0ms;                      // escalation contacts have no quiet hours
  subscribe("webhook", "ops", "[]", 22 * 60, 7 * 60);  // quiet 22:00-07:00
  subscribe("webhook", "ops", "[]", -1, -1, /*digest=*/true);  // digest at 08:00
  settings_.open_after = 0ms;
  ASSERT_EQ(Watch(pool(), {{"N1", "bad_sd", 5, "c5", {}, {}}}, settings_, midnight + 3 * kHour), 1);
  EXPECT_EQ(cycle(midnight + 3 * kHour), 0) << "03:00 is quiet and before the digest";
  EXPECT_EQ(cycle(midnight + 7 * kHour + 30 * kMinute), 1) << "07:30: the held message";
  ASSERT_EQ(receiver_.Bodies().size(), 1u);
  EXPECT_FALSE(receiver_.Bodies()[0]["digest"].get<bool>());
  EXPECT_EQ(cycle(midnight + 8 * kHour + 5 * kMinute), 1) << "08:05: the digest";
  ASSERT_EQ(receiver_.Bodies().size(), 2u);
  EXPECT_TRUE(receiver_.Bodies()[1]["digest"].get<bool>());
  EXPECT_EQ(receiver_.Bodies()[1]["alerts"].size(), 1u);
  EXPECT_EQ(cycle(midnight + 9 * kHour), 0) << "one digest a day";
  // A repeat that falls in the quiet hours (due 03:30) waits for their end; the next day's
  // digest comes at 08:00.
  EXPECT_EQ(cycle(midnight + 27 * kHour + 40 * kMinute), 0);
  EXPECT_EQ(cycle(midnight + 31 * kHour), 1) << "07:00 next day: the held repeat";
  EXPECT_EQ(receiver_.Bodies().back()["alerts"][0]["reason"], "repeat-1");
  EXPECT_EQ(cycle(midnight + 32 * kHour + 5 * kMinute), 1) << "08:05 next day: the digest";
  EXPECT_TRUE(receiver_.Bodies().back()["digest"].get<bool>());
}

TEST_F(AlertsTest, AChannelDownThenUpDeliversWhatWaitedAndGivesUpAtTheLimit) {
  subscribe("webhook", "ops");
  settings_.open_after = 0ms;
  settings_.escalate_after = 0ms;
  ASSERT_EQ(Watch(pool(), {{"N1", "bad_sd", 5, "c5", {}, {}}}, settings_, now_), 1);
  receiver_.SetStatus(503);
  EXPECT_EQ(cycle(now_), 0);
  EXPECT_EQ(count("SELECT attempts FROM orvo_alert_msgs"), 1);
  EXPECT_EQ(Deliver(pool(), send_, settings_, now_ + 30000), 0) << "not before the back-off";
  EXPECT_EQ(receiver_.Bodies().size(), 1u);
  receiver_.SetStatus(200);
  EXPECT_EQ(Deliver(pool(), send_, settings_, now_ + kMinute), 1);
  EXPECT_EQ(receiver_.Bodies().size(), 2u);
  EXPECT_EQ(receiver_.Bodies()[0], receiver_.Bodies()[1]) << "the same message, kept";

  // Down for good: given up after the limit, and never sent again.
  storage::Exec(pool(), "DELETE FROM orvo_alert_msgs");
  settings_.webhooks["ops"].url = "http://127.0.0.1:1/hook";
  const Sender down = Channels(settings_, nullptr);
  ASSERT_EQ(Plan(pool(), settings_, now_ + 4 * kHour), 1);
  for (int64_t at : {4 * kHour, 4 * kHour + kMinute, 4 * kHour + 3 * kMinute})
    EXPECT_EQ(Deliver(pool(), down, settings_, now_ + at), 0);
  EXPECT_EQ(count("SELECT state FROM orvo_alert_msgs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=0"), 0);
}

TEST_F(AlertsTest, TwoInstancesOnOneDatabaseSendEachMessageOnce) {
  for (int i = 0; i < 5; ++i) subscribe("webhook", "ops");
  settings_.open_after = 0ms;
  std::vector<Problem> problems;
  for (int i = 0; i < 50; ++i) problems.push_back({"N1", "bad_sd", i + 1, "c", {}, {}});
  storage::DB other = storage::MustConnect(db_->dsn());
  std::atomic<int> opened{0}, sent{0};
  {
    std::vector<std::jthread> instances;
    for (storage::DB db : {db_->pool(), other}) {
      instances.emplace_back([&, db] {
        for (int round = 0; round < 3; ++round) {
          opened += Watch(*db, problems, settings_, now_);
          Plan(*db, settings_, now_);
          sent += Deliver(*db, send_, settings_, now_);
        }
      });
    }
  }
  EXPECT_EQ(opened, 50);
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(receiver_.Bodies().size(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_claims"), 250);
}

TEST_F(AlertsTest, EndpointsListAcknowledgeAndManageSubscriptions) {
  orvo::testing::FakeUms ums;
  const users::Guard guard = orvo::testing::TestGuard(users::UMS(ums.addr()));
  orvo::testing::EndpointServer server;
  RegisterAlerts(server.router(), guard, db_->pool(), settings_);
  const std::vector<std::string> as = {
      "X-Forwarded-For: 203.0.113.9",
      "X-T: " + guard.Tokens().New(13800000000, users::Clock::now() + 1h)};
  const std::vector<std::string> outside = {"X-Forwarded-For: 203.0.113.9"};
  settings_.open_after = 0ms;
  ASSERT_EQ(Watch(pool(),
                  {{"N1", "bad_sd", 5, "c5", {}, {}}, {"N2", "lost_contact", 6, "s6", {"c7"}, {}}},
                  settings_, now_),
            2);
  EXPECT_EQ(server.Get("/api/alerts", outside).status, 401);
  json all = orvo::testing::Envelope(server.Get("/api/alerts", as))["data"];
  ASSERT_EQ(all.size(), 2u);
  json n2 = orvo::testing::Envelope(server.Get("/api/alerts?network=N2&state=open", as))["data"];
  ASSERT_EQ(n2.size(), 1u);
  EXPECT_EQ(n2[0]["cameras"], json({"c7"}));
  EXPECT_EQ(server.Get("/api/alerts?state=weird", as).status, 400);
  EXPECT_EQ(orvo::testing::Envelope(server.Get("/api/alerts?since=2999-01-01", as))["data"],
            json::array());

  const int64_t id = n2[0]["id"];
  auto ack = [&](const std::vector<std::string>& who) {
    return server.PostForm("/api/alerts/ack", Sprintf("id=%d&comment=on+my+way", id), who);
  };
  EXPECT_EQ(ack({}).status, 403) << "loopback passes without a token, but names nobody";
  json acked = orvo::testing::Envelope(ack(as))["data"];
  EXPECT_EQ(acked["acked_by"], "13800000000");
  EXPECT_EQ(acked["comment"], "on my way");
  EXPECT_EQ(ack(as).status, 409);
  EXPECT_EQ(orvo::testing::Envelope(server.Get("/api/alerts?state=unacked", as))["data"].size(),
            1u);

  struct Case {
    std::string form;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"channel=webhook&target=ops&networks=N1,N2&kinds=bad_sd,battery_due,sd_due,"
            "anomaly_silent,anomaly_storm",
            200},
           {"channel=webhook&target=elsewhere", 400},  // only configured webhooks
           {"channel=email&target=ops@example.org&quiet_from=22:00&quiet_to=07:00", 200},
           {"channel=email&target=not-an-address", 400},
           {"channel=email&target=a@b.org&quiet_from=25:00&quiet_to=07:00", 400},
           {"channel=email&target=a@b.org&quiet_from=22:00", 400},
           {"channel=webhook&target=ops&kinds=no_such_kind", 400},
           {"channel=wechat", 400},  // no WeChat account bound
           {"channel=sms&target=1", 400}}) {
    EXPECT_EQ(server.PostForm("/api/alerts/subs", c.form, as).status, c.code) << c.form;
  }
  storage::Exec(pool(),
                "INSERT INTO orvo_users (openid,name,phone,valid,updated) VALUES "
                "('oid-1','u',13800000000,1,0)");
  json wechat = orvo::testing::Envelope(
      server.PostForm("/api/alerts/subs", "channel=wechat&target=x", as))["data"];
  EXPECT_EQ(wechat["target"], "oid-1") << "the caller's own WeChat, not one they name";
  json mine = orvo::testing::Envelope(server.Get("/api/alerts/subs", as))["data"];
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0]["networks"], json({"N1", "N2"}));
  EXPECT_EQ(mine[1]["quiet_from"], "22:00");
  const std::string del = Sprintf("/api/alerts/subs?id=%d", mine[0]["id"].get<int64_t>());
  EXPECT_EQ(server.Fetch({"DELETE", del, as}).status, 200);
  EXPECT_EQ(server.Fetch({"DELETE", del, as}).status, 404) << "gone, or another user's";

  for (int i = 0; i < 48; ++i) subscribe("email", "x@example.org");  // of 'u1', another user
  storage::Exec(pool(), "UPDATE orvo_alert_subs SET user='13800000000' WHERE user='u1'");
  EXPECT_EQ(server.PostForm("/api/alerts/subs", "channel=email&target=a@b.org", as).status, 400)
      << "fifty subscriptions at most";
}

// Whether something accepts TCP connections on loopback `port`.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// E-mail through a real SMTP server on loopback (aiosmtpd, which requires STARTTLS here) into a
// mail folder, checked against a certificate made for the test.
TEST_F(AlertsTest, EmailGoesThroughSmtpWithStartTls) {
  orvo::testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem",
                    mail = dir.path() + "/mail";
  const std::string other = dir.path() + "/other.pem", otherKey = dir.path() + "/other-key.pem";
  for (const auto& [c, k] : {std::pair{cert, key}, std::pair{other, otherKey}}) {
    orvo::testing::Process openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048",
                                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", k,
                                    "-out", c});
    ASSERT_EQ(openssl.Wait(), 0) << openssl.Err();
  }
  const int port = orvo::testing::FreePort();
  orvo::testing::Process smtp({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l",
                               Sprintf("127.0.0.1:%d", port), "--tlscert", cert, "--tlskey", key,
                               "-c", "aiosmtpd.handlers.Mailbox", mail});
  ASSERT_TRUE(orvo::testing::Eventually([&] { return accepts(port); }, 30s, "the SMTP server"))
      << smtp.Err();

  settings_.smtp = {Sprintf("smtp://127.0.0.1:%d", port), "orvo@example.org", "", "", cert};
  send_ = Channels(settings_, nullptr);
  subscribe("email", "ranger@example.org");
  settings_.open_after = 0ms;
  ASSERT_EQ(Watch(pool(), {{"N1", "lost_contact", 100, "s100", {"c1", "c2"}, {}}}, settings_, now_),
            1);
  EXPECT_EQ(cycle(now_), 1);
  std::vector<std::string> mails;
  for (const auto& f : std::filesystem::directory_iterator(mail + "/new")) {
    std::ifstream in(f.path());
    std::stringstream text;
    text << in.rdbuf();
    mails.push_back(text.str());
  }
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("To: <ranger@example.org>"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("s100"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("c1, c2"), std::string::npos) << mails[0];

  // A server whose certificate another authority signed gets nothing: the message waits.
  settings_.smtp.ca_file = other;
  const Sender untrusted = Channels(settings_, nullptr);
  ASSERT_EQ(Plan(pool(), settings_, now_ + 4 * kHour), 1);
  EXPECT_EQ(Deliver(pool(), untrusted, settings_, now_ + 4 * kHour), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=0 AND attempts=1"), 1);

  // Credentials the server does not take: the failure is kept and logged without them.
  settings_.smtp.ca_file = cert;
  settings_.smtp.user = "orvo";
  settings_.smtp.pass = "pa55-word-never-shown";
  const Sender refused = Channels(settings_, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Deliver(pool(), refused, settings_, now_ + 5 * kHour), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("not sent"), std::string::npos) << log;
  EXPECT_EQ(log.find("pa55-word"), std::string::npos) << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_msgs WHERE last_error LIKE '%pa55-word%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_alert_msgs WHERE state=0 AND attempts=2"), 1);
}

}  // namespace
}  // namespace orvo::alerts
