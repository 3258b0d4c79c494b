// The reporter's and the fetcher's cycles against real endpoints on a second database, and
// against peers that answer badly or, being older, do not know the readings.

#include "replication/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "core/localtime.h"
#include "replication/endpoints.h"
#include "replication/tables.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"

namespace orvo::replication {
namespace {

using namespace std::chrono_literals;
using orvo::testing::TestDatabase;
using orvo::testing::TestServer;

// An instance's endpoints on its own database.
struct Instance {
  TestDatabase db;
  orvo::testing::EndpointServer server;
  Instance() {
    RegisterReplication(server.router(), orvo::testing::TestGuard().Action(), db.pool());
  }
  std::string url() const { return server.url(); }
  storage::Pool& pool() { return *db.pool(); }
};

int64_t count(storage::Pool& db, const std::string& sql) {
  int64_t n = 0;
  storage::Scan(storage::Query(db, sql), n);
  return n;
}

// Writes a device's day as a collector does (no gateway).
void collect(storage::Pool& db, int64_t skavid, const std::string& type, const std::string& date,
             int64_t updated, int photos) {
  model::device d;
  d.Network = "A:nnr.5001";
  d.SkavID = skavid;
  d.Type = type;
  d.Category = type == "camera" ? "camera" : "station";
  d.UserSN = type == "camera" ? "SN" + std::to_string(skavid) : "";
  d.Gen = 2;
  d.Updated = model::TimeMs(std::chrono::milliseconds(updated));
  storage::Load(d, db);
  storage::ReplaceRows(db, "orvo_heartbeats",
                       {{{"device_id", std::to_string(d.ID)},
                         {"date", date},
                         {"props", Json{{"photo_num", photos}, {"err_sd", false}}.dump()},
                         {"updated", std::to_string(updated)}}});
}

// Every heartbeat row with its device identity, as served, without the gateway.
Json rows(storage::Pool& db) {
  Json out = Json::array();
  for (heartbeat h : loadHeartbeats(db, 0, 10000)) {
    h.Gateway.clear();
    out.push_back(h);
  }
  return out;
}

TEST(Reporter, LearnsTheCursorThenPushesEverythingOnce) {
  Instance collector, central;
  collect(central.pool(), 9, "camera", "20240430", 500, 1);  // the central side already holds one
  storage::Exec(central.pool(), "UPDATE orvo_heartbeats SET gateway='edge'");
  collect(collector.pool(), 1, "pistation", "20240501", 1000, 0);
  collect(collector.pool(), 2, "camera", "20240501", 2000, 3);
  collect(collector.pool(), 2, "camera", "20240502", 3000, 4);

  Reporter r("edge", central.url(), collector.db.pool());
  EXPECT_EQ(r.heartbeatCycle(), 60s);  // an empty push that learns where the central side stands
  EXPECT_EQ(r.heartbeatCursor(), 500);
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  EXPECT_EQ(r.heartbeatCursor(), 3000);
  EXPECT_EQ(count(central.pool(), "SELECT COUNT(*) FROM orvo_heartbeats WHERE gateway='edge'"), 4);
  EXPECT_EQ(count(central.pool(), "SELECT COUNT(*) FROM orvo_devices WHERE category='station'"), 1);

  collect(collector.pool(), 2, "camera", "20240502", 4000, 9);  // the day's row changes
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  EXPECT_EQ(r.heartbeatCursor(), 4000);
  Json central_rows = rows(central.pool());
  central_rows.erase(0);  // the row the central side held before
  EXPECT_EQ(central_rows, rows(collector.pool()));

  // Networks and parameters: pushed once, then nothing more to send.
  storage::saveNetwork(collector.pool(), "A:nnr.5001", "Reserve", 0);
  storage::Exec(collector.pool(), "INSERT INTO orvo_params VALUES ('size.photo','1.5',777)");
  EXPECT_EQ(r.networkCycle(), 1s);
  EXPECT_EQ(r.networkCycle(), 60s);
  EXPECT_EQ(r.paramCycle(), 1s);
  EXPECT_EQ(r.paramCycle(), 60s);
  EXPECT_EQ(r.paramCursor(), 777);
  EXPECT_EQ(Json(loadNetworks(central.pool(), 0, 100))[0]["title"], "Reserve");
  EXPECT_EQ(Json(loadParams(central.pool(), 0, 100)), Json(loadParams(collector.pool(), 0, 100)));
}

// One collection pass over `n` cameras: their rows of `date` all carry the time stamp
// `updated`, more of them than one batch holds when `n` > 1000.
void collectPass(storage::Pool& db, int first, int n, const std::string& date, int64_t updated) {
  storage::ExecRows(
      db, "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,parent,updated)", 8, n,
      [&](size_t i, std::vector<storage::Value>& args) {
        const std::string id = std::to_string(first + static_cast<int>(i));
        args.insert(args.end(), {"A:nnr.5001", id, "SN" + id, 2, "camera", "camera", 0, updated});
      });
  storage::Exec(db,
                "INSERT INTO orvo_heartbeats (gateway,device_id,props,date,updated) "
                "SELECT '', id, '{\"photo_num\":1}', ?, ? FROM orvo_devices WHERE updated=?",
                date, updated, updated);
}

// Rows that share one time stamp, more than a batch of them: both directions move past them
// and then go idle.
TEST(Cursors, MovePastMoreThanOneBatchSharingATimeStamp) {
  Instance collector, central, pulled;
  collectPass(collector.pool(), 100000, 2500, "20240501", 7000);
  collectPass(collector.pool(), 200000, 10, "20240501", 8000);
  const Json want = rows(collector.pool());

  // Pushing: the cursor learnt, three batches at 7000 and the rows at 8000, then nothing new.
  Reporter r("edge", central.url(), collector.db.pool());
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(r.heartbeatCycle());
  EXPECT_EQ(pauses, (std::vector<milliseconds>{60s, 1s, 1s, 1s, 60s, 60s}));
  EXPECT_EQ(r.heartbeatCursor(), 8000);
  EXPECT_EQ(rows(central.pool()), want);

  // Pulling: the serving side hands over every row at the cursor's time stamp in one reply.
  Fetcher f("edge", collector.url(), pulled.db.pool());
  for (int i = 0; i < 4 && count(pulled.pool(), "SELECT COUNT(*) FROM orvo_heartbeats") < 2510; ++i)
    f.heartbeatCycle();
  EXPECT_EQ(rows(pulled.pool()), want);
}

TEST(Cursors, ServeEveryRowAtTheCursorThenOneBatch) {
  Instance collector;
  collectPass(collector.pool(), 100000, 150, "20240501", 7000);
  collectPass(collector.pool(), 200000, 150, "20240501", 8000);
  struct Case {
    int64_t since, count;
    size_t served;
  } cases[] = {
      {0, 100, 100},     // nothing at 0: one batch
      {7000, 100, 250},  // all 150 at 7000, then a batch of newer rows
      {7000, 200, 200},  // the batch reaches past 7000 on its own
      {7001, 100, 100},  // nothing at 7001
      {8000, 100, 150},  // all at 8000, nothing newer
      {8001, 100, 0},
  };
  for (const Case& c : cases) {
    std::vector<heartbeat> list = loadHeartbeats(collector.pool(), c.since, c.count);
    EXPECT_EQ(list.size(), c.served) << c.since << " " << c.count;
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](auto& a, auto& b) { return a.Updated < b.Updated; }));
  }
}

// A central side that lost the gateway's rows (restored from an old backup) gets them again.
TEST(Reporter, SendsAgainWhatTheRemoteLost) {
  Instance collector, central;
  collectPass(collector.pool(), 100000, 20, "20240501", 7000);
  Reporter r("edge", central.url(), collector.db.pool());
  r.heartbeatCycle();
  r.heartbeatCycle();
  ASSERT_EQ(r.heartbeatCycle(), 60s);
  storage::Exec(central.pool(), "DELETE FROM orvo_heartbeats");
  EXPECT_EQ(r.heartbeatCycle(), 60s);  // the empty push learns the loss
  EXPECT_EQ(r.heartbeatCursor(), 0);
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));
}

// Rows written with time stamps below rows already pushed (two collector tasks at their own
// pace, a late reading of an earlier day) reach the remote all the same, and a restarted
// reporter goes on from its record instead of sending everything again.
TEST(Reporter, PushesRowsWrittenBehindWhatItPushed) {
  Instance collector, central;
  const int64_t t = NowMs() - 3600 * 1000;  // recent rows: the record keeps them
  collect(collector.pool(), 1, "station", "20240501", t + 5000, 0);
  Reporter r("edge", central.url(), collector.db.pool());
  EXPECT_EQ(r.heartbeatCycle(), 60s);  // learns that the remote holds nothing
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  EXPECT_EQ(r.heartbeatCycle(), 60s);
  ASSERT_EQ(r.heartbeatCursor(), t + 5000);

  collect(collector.pool(), 3, "camera", "20240501", t + 6000, 1);
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  collect(collector.pool(), 2, "camera", "20240501", t + 3000, 4);   // the camera task behind
  collect(collector.pool(), 1, "station", "20240430", t + 4000, 0);  // a late reading, day before
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  EXPECT_EQ(r.heartbeatCycle(), 60s);  // nothing left
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));

  Reporter again("edge", central.url(), collector.db.pool());
  EXPECT_EQ(again.heartbeatCycle(), 60s);  // nothing to send: the record outlives the task
  EXPECT_EQ(again.heartbeatCursor(), t + 6000);
  collect(collector.pool(), 2, "camera", "20240501", t + 3500, 5);  // the day's row changes
  EXPECT_EQ(again.heartbeatCycle(), 1s);
  EXPECT_EQ(again.heartbeatCycle(), 60s);
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));
}

// Once everything newer is pushed, a cycle looks behind only over the rows a little older than
// the newest the remote holds; a row written further behind goes out with the whole sweep, once a
// day.
TEST(Reporter, SweepsRecentRowsEachCycleAndEveryRowOnceADay) {
  Instance collector, central;
  int64_t now = NowMs();
  Sweep sweep;
  sweep.recent = 1h;
  sweep.whole = 24h;
  sweep.now = [&] { return now; };
  collect(collector.pool(), 1, "station", "20240501", now - 60 * 1000, 0);
  Reporter r("edge", central.url(), collector.db.pool(), kPeerTimeout, {}, httpc::kReplyLimit,
             sweep);
  EXPECT_EQ(r.heartbeatCycle(), 60s);  // learns that the remote holds nothing
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  EXPECT_EQ(r.heartbeatCycle(), 60s);

  collect(collector.pool(), 2, "camera", "20240501", now - 30 * 60 * 1000, 1);   // recent
  collect(collector.pool(), 3, "camera", "20240501", now - 3 * 3600 * 1000, 2);  // older
  EXPECT_EQ(r.heartbeatCycle(), 1s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.heartbeatCycle(), 60s);
  EXPECT_EQ(count(central.pool(), "SELECT COUNT(*) FROM orvo_heartbeats"), 2);

  now += 23 * 3600 * 1000;
  EXPECT_EQ(r.heartbeatCycle(), 60s);  // not a day since the last whole sweep yet
  now += 3600 * 1000;
  EXPECT_EQ(r.heartbeatCycle(), 1s);  // the whole sweep
  EXPECT_EQ(r.heartbeatCycle(), 60s);
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));
}

TEST(Fetcher, PullsRowsAndSharesTableCursorsAcrossRemotes) {
  Instance a, b, central;
  collect(a.pool(), 1, "pistation", "20240501", 1000, 0);
  collect(a.pool(), 2, "camera", "20240501", 2000, 5);
  collect(b.pool(), 3, "camera", "20240501", 1500, 6);
  storage::saveNetwork(a.pool(), "A:1", "One", 5000);
  storage::saveNetwork(b.pool(), "A:2", "Two", 4000);  // older than what A gave
  storage::Exec(a.pool(), "INSERT INTO orvo_params VALUES ('p.a','1',5000)");
  storage::Exec(b.pool(), "INSERT INTO orvo_params VALUES ('p.b','2',4000)");

  Fetcher fa("a", a.url(), central.db.pool()), fb("b", b.url(), central.db.pool());
  EXPECT_EQ(fa.heartbeatCycle(), 2);
  EXPECT_EQ(fb.heartbeatCycle(), 1);
  // The newest row comes again (inclusive bound) and is stored again, but nothing is new:
  // the task goes idle instead of pulling it every second.
  EXPECT_EQ(fa.heartbeatCycle(), 0);
  EXPECT_EQ(fb.heartbeatCycle(), 0);
  EXPECT_EQ(count(central.pool(), "SELECT COUNT(*) FROM orvo_heartbeats WHERE gateway='a'"), 2);
  EXPECT_EQ(count(central.pool(), "SELECT COUNT(*) FROM orvo_devices WHERE category='station'"), 1);

  collect(a.pool(), 2, "camera", "20240501", 2500, 8);  // replaces the day's row at the source
  EXPECT_EQ(fa.heartbeatCycle(), 1);
  EXPECT_EQ(fa.heartbeatCycle(), 0);
  Json want = rows(a.pool());
  want.push_back(rows(b.pool())[0]);
  Json got = rows(central.pool());
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x["update"] < y["update"]; });
  EXPECT_EQ(got, want);

  EXPECT_EQ(fa.networkCycle(), 1);
  EXPECT_EQ(fb.networkCycle(), 0);  // B's network is older than the shared cursor
  EXPECT_EQ(fa.paramCycle(), 1);
  EXPECT_EQ(fb.paramCycle(), 0);
  EXPECT_EQ(count(central.pool(), "SELECT updated FROM orvo_networks WHERE name='A:1'"), 5000);
  EXPECT_EQ(count(central.pool(), "SELECT COUNT(*) FROM orvo_params"), 1);
}

// Rows written with time stamps below rows already pulled (the camera task behind the station
// task, a late reading of an earlier day) reach the central copy too: a cycle with nothing new
// checks the days behind the cursor, and a day that differs comes again; a row further behind is
// found by the check of every day, which a fetcher runs first and then once a day.
TEST(Fetcher, PullsRowsWrittenBehindItsCursor) {
  Instance collector, central;
  const int64_t t = NowMs() - 3600 * 1000;
  collect(collector.pool(), 1, "station", "20240501", t + 5000, 0);
  Fetcher f("edge", collector.url(), central.db.pool());
  EXPECT_EQ(f.heartbeatCycle(), 1);
  EXPECT_EQ(f.heartbeatCycle(), 0);
  collect(collector.pool(), 3, "camera", "20240501", t + 6000, 1);
  EXPECT_EQ(f.heartbeatCycle(), 1);
  collect(collector.pool(), 2, "camera", "20240501", t + 3000, 4);   // the camera task behind
  collect(collector.pool(), 1, "station", "20240430", t + 4000, 0);  // a late reading, day before
  EXPECT_GT(f.heartbeatCycle(), 0);
  EXPECT_EQ(f.heartbeatCycle(), 0);  // nothing left
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));

  collect(collector.pool(), 4, "camera", "20240425", t - 5 * 86400000, 2);
  EXPECT_EQ(f.heartbeatCycle(), 0);  // beyond the days checked at every cycle
  Fetcher again("edge", collector.url(), central.db.pool());
  EXPECT_EQ(again.heartbeatCycle(), 1);
  EXPECT_EQ(again.heartbeatCycle(), 0);
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));
}

// A remote of an earlier version ignores the range check and answers with every row from the
// range's start: it is pulled again over the last two days behind the cursor at each cycle with
// nothing new, which brings the rows written behind it all the same.
TEST(Fetcher, PullsAnOlderRemoteAgainOverTheLastDaysAndOnceADayWhole) {
  Instance collector, central;
  TestServer older([&](http::ResponseWriter& w, http::Request& r) {
    std::string query;  // without the parameters it does not know
    std::stringstream parts(r.raw_query);
    for (std::string part; std::getline(parts, part, '&');) {
      if (!part.starts_with("until=") && !part.starts_with("held_")) query += "&" + part;
    }
    const orvo::testing::HttpResult got = collector.server.Get(r.path + "?" + query.substr(1));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(static_cast<int>(got.status));
    w.Write(got.body);
  });
  const int64_t t = NowMs() - 3600 * 1000;
  collect(collector.pool(), 1, "station", "20240501", t + 5000, 0);
  Fetcher f("edge", "http://127.0.0.1:" + std::to_string(older.port()), central.db.pool());
  EXPECT_EQ(f.heartbeatCycle(), 1);
  EXPECT_EQ(f.heartbeatCycle(), 0);  // the first check of the range finds an older remote
  // Written five days behind the cursor: the next idle cycle pulls every row back to the
  // retention horizon, as it does at start and once a day.
  collect(collector.pool(), 3, "camera", "20240426", t - 5 * 86400 * 1000, 2);
  EXPECT_EQ(f.heartbeatCycle(), 1);
  EXPECT_EQ(f.heartbeatCycle(), 0);
  // Behind the cursor within the last two days: every idle cycle pulls them again.
  collect(collector.pool(), 2, "camera", "20240501", t + 3000, 4);
  EXPECT_EQ(f.heartbeatCycle(), 1);
  EXPECT_EQ(f.heartbeatCycle(), 0);
  EXPECT_EQ(rows(central.pool()), rows(collector.pool()));
}

// Peers that answer anything but a good envelope fail the cycle: nothing stored, cursor kept.
TEST(Peers, BadAnswersFailTheCycle) {
  TestDatabase db;
  collect(*db.pool(), 1, "camera", "20240501", 1000, 1);
  struct Case {
    const char* name;
    int status;
    std::string contentType, body;
  } cases[] = {
      {"html", 200, "text/html", "<html><body>hello</body></html>"},
      {"status", 502, "text/plain", "bad gateway"},
      {"no code", 200, "application/json", R"({"data":"5","mesg":""})"},
      {"code", 200, "application/json", R"({"code":403,"mesg":"denied"})"},
      {"cursor not decimal", 200, "application/json", R"({"code":200,"data":"12a"})"},
      {"cursor a number", 200, "application/json", R"({"code":200,"data":12})"},
      {"bad records", 200, "application/json", R"({"code":200,"data":[{"skavid":"1","name":5}]})"},
  };
  for (const Case& c : cases) {
    TestServer peer([&](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", c.contentType);
      w.WriteHeader(c.status);
      w.Write(c.body);
    });
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    Reporter r("edge", url, db.pool());
    EXPECT_EQ(r.heartbeatCycle(), 60s) << c.name;
    EXPECT_EQ(r.heartbeatCursor(), -1) << c.name;
    EXPECT_EQ(r.networkCycle(), 60s) << c.name;  // nothing to send: no request at all

    Fetcher f("edge", url, db.pool());
    EXPECT_EQ(f.heartbeatCycle(), 0) << c.name;
    EXPECT_EQ(f.networkCycle(), 0) << c.name;
    EXPECT_EQ(count(*db.pool(), "SELECT COUNT(*) FROM orvo_heartbeats"), 1) << c.name;
  }
  // A peer that is not there.
  Fetcher gone("edge", "http://127.0.0.1:1", db.pool());
  EXPECT_EQ(gone.paramCycle(), 0);
}

// A peer that stops answering: the request's limit fails the cycle with a log entry; the
// reporter keeps its cursor and the fetcher stores nothing.
TEST(Peers, HangingPeerFailsTheCycle) {
  TestDatabase db;
  collect(*db.pool(), 1, "camera", "20240501", 1000, 1);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  } gate;
  std::atomic<int> requests = 0;
  TestServer peer([&](http::ResponseWriter& w, http::Request&) {
    if (requests++ > 0) {  // the first push learns the cursor; every later request hangs
      std::unique_lock lock(gate.mu);
      gate.cv.wait_for(lock, 30s, [&] { return gate.open; });
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"code":200,"data":"0"})");
  });
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port());

  Reporter r("edge", url, db.pool(), 200ms);
  EXPECT_EQ(r.heartbeatCycle(), 60s);
  ASSERT_EQ(r.heartbeatCursor(), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(r.heartbeatCycle(), 1s);  // had rows to send
  Fetcher f("edge", url, db.pool(), 200ms);
  EXPECT_EQ(f.heartbeatCycle(), 0);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.heartbeatCursor(), 0);
  EXPECT_EQ(count(*db.pool(), "SELECT COUNT(*) FROM orvo_heartbeats"), 1);
  EXPECT_THAT(log, ::testing::HasSubstr("push heartbeats to edge failed"));
  EXPECT_THAT(log, ::testing::HasSubstr("fetch heartbeats from edge failed"));
  EXPECT_THAT(log, ::testing::HasSubstr("timed out"));
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
}

// A device's day as a collector writes it: the daily row and its other readings (",column|,value"
// pairs).
void collectReadings(storage::Pool& db, int64_t skavid, const std::string& date, int64_t updated,
                     const std::string& readings) {
  model::device d;
  d.Network = "A:nnr.5001";
  d.SkavID = skavid;
  d.Type = skavid == 1 ? "station" : "camera";
  d.Category = d.Type;
  d.Gen = 2;
  d.Updated = model::TimeMs(std::chrono::milliseconds(updated));
  storage::Load(d, db);
  storage::Exec(db,
                "REPLACE INTO orvo_heartbeats (device_id,date,props,updated) VALUES (?,?,'{}',?)",
                d.ID, date, updated);
  storage::Exec(db,
                "REPLACE INTO orvo_readings (device_id,date,updated" +
                    readings.substr(0, readings.find('|')) + ") VALUES (?,?,?" +
                    readings.substr(readings.find('|') + 1) + ")",
                d.ID, date, updated);
}

Json all(storage::Pool& db) { return Json(loadReadings(db, 0, 10000)); }

TEST(Readings, WireRecord) {
  reading r;
  r.Network = "A:1", r.SkavID = 7, r.Date = "20240501", r.Updated = 1000;
  r.RtcTime = 1714521600, r.Latitude = 30.6612, r.InstallTx = 1714000000000;
  EXPECT_EQ(Json(r).dump(),
            R"({"network":"A:1","skavid":7,"date":"20240501","updated":1000,"rtc_time":1714521600,)"
            R"("rtc_at":null,"reboot_first":null,"reboot_count":null,"latitude":30.6612,)"
            R"("longitude":null,"sc_state":null,"sc_time":null,"install_tx":1714000000000})");
  const auto back = DecodeBody<reading>(R"([{"NETWORK":"A:1","SkavID":7,"Date":"20240501",
      "updated":1000,"rtc_time":1714521600,"latitude":30.6612,"install_tx":1714000000000,
      "reboot_count":null,"colour":"red"}])");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Json(back[0]), Json(r));
  for (const char* bad : {R"([{"latitude":"30.1"}])", R"([{"rtc_time":1.5}])",
                          R"([{"skavid":"7"}])", R"([{"sc_time":true}])", R"([5])"}) {
    EXPECT_THROW(DecodeBody<reading>(bad), std::exception) << bad;
  }
}

// Pushed to one central copy and pulled into another: readings of a device the receiver does
// not know wait (the cursor stays at them) until its daily rows came; a changed day goes again.
TEST(Readings, PushedAndPulledOnceTheDevicesAreKnown) {
  Instance collector, central;
  TestDatabase pulled;
  collectReadings(collector.pool(), 1, "20240501", 1000, ",reboot_first,reboot_count|,3,9");
  collectReadings(collector.pool(), 2, "20240501", 2000,
                  ",rtc_time,rtc_at,latitude,longitude|,1714521600,1999,30.6612,103.0371");
  collectReadings(collector.pool(), 2, "20240502", 3000,
                  ",sc_state,sc_time,install_tx|,1,6,1714000000000");
  collectReadings(collector.pool(), 3, "20240502", 3000, "|");  // a row without readings

  Reporter r("edge", central.url(), collector.db.pool());
  Fetcher f("edge", collector.url(), pulled.pool());
  EXPECT_EQ(r.readingCycle(), 60s);  // learns where the central side stands
  r.readingCycle();
  f.readingCycle();
  for (storage::Pool* db : {&central.pool(), pulled.pool().get()})
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM orvo_readings"), 0) << "no device known yet";

  r.heartbeatCycle(), r.heartbeatCycle();
  f.heartbeatCycle();
  r.readingCycle();
  f.readingCycle();
  const Json want = all(collector.pool());
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(want[1]["latitude"], 30.6612);
  EXPECT_EQ(all(central.pool()), want);
  EXPECT_EQ(all(*pulled.pool()), want);
  EXPECT_EQ(r.readingCycle(), 60s);  // nothing new
  EXPECT_EQ(f.readingCycle(), 0);

  collectReadings(collector.pool(), 1, "20240502", 4000, ",reboot_first,reboot_count|,9,30");
  collectReadings(collector.pool(), 2, "20240501", 5000, ",rtc_time|,1714525200");
  r.readingCycle();
  f.readingCycle();
  EXPECT_EQ(all(central.pool()), all(collector.pool()));
  EXPECT_EQ(all(*pulled.pool()), all(collector.pool()));
  EXPECT_EQ(f.readingCycle(), 0);
  EXPECT_EQ(r.stats()->failures[PeerStats::kReadings], 0u);
  EXPECT_EQ(f.stats()->failures[PeerStats::kReadings], 0u);

  // A restarted reporter starts where the central side stands.
  EXPECT_EQ(readingsCursor(central.pool(), "edge"), 5000);

  // Nothing past a device not known yet is stored, so that what is held ends at a time stamp.
  reading known, unknown, later;
  known.Network = later.Network = "A:nnr.5001", known.SkavID = later.SkavID = 2;
  unknown.Network = "A:nnr.5001", unknown.SkavID = 99;
  known.Date = unknown.Date = later.Date = "20240503";
  known.Updated = 6000, unknown.Updated = 6001, later.Updated = 6002;
  EXPECT_EQ(acceptReadings(central.pool(), {known, unknown, later}), 6001);
  EXPECT_EQ(count(central.pool(), "SELECT MAX(updated) FROM orvo_readings"), 6000);

  // A batch with a malformed day stores nothing.
  reading bad;
  bad.Network = "A:nnr.5001", bad.SkavID = 2, bad.Date = "2024-05-04", bad.Updated = 7000;
  const Json before = all(central.pool());
  EXPECT_THROW(acceptReadings(central.pool(), {later, bad}), std::exception);
  EXPECT_EQ(all(central.pool()), before);
}

// A peer without the endpoint answers 404 (405 for a POST to its front end): no failure, and
// it is not asked again within the hour; a peer that fails does count.
TEST(Readings, OlderPeersAreLeftAlone) {
  TestDatabase db;
  collectReadings(*db.pool(), 2, "20240501", 2000, ",rtc_time|,1714521600");
  for (int status : {404, 405, 500}) {
    std::atomic<int> asked = 0;
    TestServer peer([&](http::ResponseWriter& w, http::Request&) {
      ++asked;
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(status);
      w.Write("404 page not found");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    Reporter r("edge", url, db.pool());
    Fetcher f("edge", url, db.pool());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r.readingCycle(), 60s);
      EXPECT_EQ(f.readingCycle(), 0);
    }
    const uint64_t failures = status == 500 ? 2 : 0;
    EXPECT_EQ(asked, status == 500 ? 4 : 2) << status;
    EXPECT_EQ(r.stats()->failures[PeerStats::kReadings], failures) << status;
    EXPECT_EQ(f.stats()->failures[PeerStats::kReadings], failures) << status;
  }
}

}  // namespace
}  // namespace orvo::replication
