// The replication endpoints over real HTTP on a private database.

#include "replication/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/api.h"
#include "replication/endpoints.h"
#include "storage/store.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"

namespace orvo::replication {
namespace {

using orvo::testing::HttpCall;
using orvo::testing::HttpResult;

const std::string kOctet = "Content-Type: application/octet-stream";

class Endpoints : public orvo::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    server_ = new orvo::testing::EndpointServer();
    RegisterReplication(server_->router(), orvo::testing::TestGuard().Action(), db_->pool());
  }
  static void TearDownTestSuite() {
    delete server_;
    DatabaseTest::TearDownTestSuite();
  }
  void SetUp() override {
    for (const char* t : {"orvo_heartbeats", "orvo_devices", "orvo_networks", "orvo_params"})
      storage::Exec(*db_->pool(), std::string("DELETE FROM ") + t);
  }

  static Json get(const std::string& path, long status = 200) {
    HttpResult r = server_->Get(path);
    EXPECT_EQ(r.status, status) << path << "\n" << r.body;
    return orvo::testing::Envelope<Json>(r);
  }
  static Json post(const std::string& path, const std::string& body, long status = 200) {
    HttpResult r = server_->Fetch(HttpCall("POST", path, {kOctet}, body));
    EXPECT_EQ(r.status, status) << path << "\n" << r.body;
    return orvo::testing::Envelope<Json>(r);
  }
  static int64_t count(const std::string& sql) {
    int64_t n = 0;
    storage::Scan(storage::Query(*db_->pool(), sql), n);
    return n;
  }

  static heartbeat record(int64_t skavid, const std::string& date, int64_t updated,
                          const std::string& type = "camera") {
    heartbeat h;
    h.Props = Json{{"power", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"photo_num", updated % 97}};
    h.Gateway = "theirs";
    h.Network = "A:nnr.5001";
    h.UserSn = type == "camera" ? "SN" + std::to_string(skavid) : "";
    h.Type = type;
    h.Date = date;
    h.SkavID = skavid;
    h.Parent = type == "camera" ? 1 : 0;
    h.Updated = updated;
    h.Gen = 2;
    return h;
  }

  static inline orvo::testing::EndpointServer* server_;
};

TEST_F(Endpoints, HeartbeatsRoundTripWithGatewayRuleAndReplacement) {
  // A new gateway: an empty push changes nothing and answers "0"; so does null.
  EXPECT_EQ(post("/api/orvo?gateway=gw1", "[]")["data"], "0");
  EXPECT_EQ(post("/api/orvo?gateway=gw1", "null\n")["data"], "0");
  EXPECT_EQ(get("/api/orvo")["data"], nullptr);

  std::vector<heartbeat> batch = {record(1, "20240501", 1000, "pistation"),
                                  record(2, "20240501", 2000), record(2, "20240502", 3000)};
  Json reply = post("/api/orvo?gateway=gw1", EncodeBody(batch));
  EXPECT_EQ(reply["code"], 200);
  EXPECT_EQ(reply["data"], "3000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_heartbeats WHERE gateway='gw1'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_devices WHERE skavid='1' AND category='station'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_devices WHERE skavid='2' AND category='camera'"), 1);

  // Served back as sent, apart from the gateway, which is the one pushed under.
  Json served = get("/api/orvo?since=0")["data"];
  ASSERT_EQ(served.size(), 3u);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].Gateway = "gw1";
    EXPECT_EQ(served[i], Json(batch[i])) << i;
  }

  // A later row for the same device and day replaces the earlier one.
  heartbeat later = record(2, "20240502", 4000);
  later.Props["photo_num"] = 42;
  EXPECT_EQ(post("/api/orvo?gateway=gw1", EncodeBody(std::vector{later}))["data"], "4000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM orvo_heartbeats"), 3);
  served = get("/api/orvo?since=4000")["data"];  // inclusive bound: the newest row again
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0]["props"]["photo_num"], 42);
  EXPECT_EQ(get("/api/orvo?since=4001")["data"], nullptr);

  // A stored props text that is no JSON object is served as {}.
  storage::Exec(*db_->pool(), "UPDATE orvo_heartbeats SET props=NULL WHERE updated=1000");
  EXPECT_EQ(get("/api/orvo?since=1000&count=100")["data"][0]["props"], Json::object());
}

TEST_F(Endpoints, BadPushesStoreNothing) {
  std::vector<heartbeat> one = {record(5, "20240501", 1000)};
  Json first = Json(one)[0];
  struct Case {
    std::string path, body;
    long status;
  } cases[] = {
      {"/api/orvo", EncodeBody(one), 400},  // no gateway
      {"/api/orvo?gateway=g", "[" + first.dump() + R"(,{"skavid":"x"}])", 500},
      {"/api/orvo?gateway=g", "<html></html>", 500},
      {"/api/orvo?gateway=g", R"({"props":{}})", 500},
      {"/api/orvo?gateway=g", "[" + first.dump() + R"(,{"skavid":6,"date":"2024050199"}])", 500},
      {"/api/network", R"([{"name":"A:1","title":"t"},{"name":7}])", 500},
      {"/api/params", R"([{"name":"p","value":"v","updated":"1"}])", 500},
  };
  for (const Case& c : cases) {
    post(c.path, c.body, c.status);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM orvo_heartbeats") + count("SELECT COUNT(*) FROM orvo_devices") +
            count("SELECT COUNT(*) FROM orvo_networks") + count("SELECT COUNT(*) FROM orvo_params"),
        0)
        << c.path << " " << c.body;
  }
}

TEST_F(Endpoints, CountRuleAndDefaultBatch) {
  for (const char* path : {"/api/orvo", "/api/network", "/api/params"}) {
    for (const char* c : {"50", "20000"}) {
      Json r = get(std::string(path) + "?count=" + c, 400);
      EXPECT_THAT(r["mesg"].get<std::string>(), ::testing::HasSubstr("100~10000")) << path;
    }
  }
  std::vector<storage::Record> rows;
  model::device d;
  d.Network = "n";
  d.SkavID = 77;
  d.Type = d.Category = "camera";
  storage::createDevice(d, *db_->pool());
  for (int i = 0; i < 1005; ++i)
    rows.push_back({{"device_id", std::to_string(d.ID)},
                    {"date", std::to_string(20000000 + i)},
                    {"props", "{}"},
                    {"updated", std::to_string(i)}});
  storage::ReplaceRows(*db_->pool(), "orvo_heartbeats", rows);
  EXPECT_EQ(get("/api/orvo")["data"].size(), 1000u);
  EXPECT_EQ(get("/api/orvo?count=100&since=1000")["data"].size(), 5u);

  // A range with its end and what the caller holds of it: nothing when the rows here come to
  // the same, the range's rows otherwise; without what it holds, the range's rows.
  const int64_t sum = 10 + 11 + 12 + 13 + 14;
  struct Case {
    std::string query;
    Json served;  // first and last `update`, or null
  } cases[] = {
      {"since=10&until=15", Json::array({10, 14})},
      {"since=10&until=15&held_count=5&held_sum=" + std::to_string(sum), nullptr},
      {"since=10&until=15&held_count=4&held_sum=" + std::to_string(sum - 14),
       Json::array({10, 14})},
      {"since=10&until=15&held_count=5&held_sum=" + std::to_string(sum + 1), Json::array({10, 14})},
      // without an end the check does not apply: one batch from the cursor
      {"since=10&held_count=5&held_sum=" + std::to_string(sum), Json::array({10, 1004})},
  };
  for (const Case& c : cases) {
    const Json data = get("/api/orvo?count=1000&" + c.query)["data"];
    const Json ends = data.is_null() ? Json(nullptr)
                                     : Json::array({data.front()["update"], data.back()["update"]});
    EXPECT_EQ(ends, c.served) << c.query;
  }
}

TEST_F(Endpoints, NetworksAndParameters) {
  post("/api/network",
       R"([{"name":"A:1","title":"One","updated":5},{"NAME":"A:2","Title":"Two"}])");
  post("/api/params", R"([{"name":"size.photo","value":"12.5","updated":1234}])");
  int64_t stamped = count("SELECT MIN(updated) FROM orvo_networks");
  EXPECT_GT(stamped, 1700000000000);  // the receiver's time, not the record's
  EXPECT_EQ(count("SELECT updated FROM orvo_params WHERE name='size.photo'"), 1234);

  storage::Exec(*db_->pool(), "UPDATE orvo_networks SET alias='Eins', seq=2 WHERE name='A:1'");
  storage::Exec(
      *db_->pool(),
      "INSERT INTO orvo_networks (name,title,hidden,seq,updated) VALUES ('A:3','Hidden',1,0,?)",
      stamped);
  Json nets = get("/api/network?since=0")["data"];
  ASSERT_EQ(nets.size(), 2u);  // display order, hidden one left out
  EXPECT_EQ(nets[0]["name"], "A:2");
  EXPECT_EQ(nets[1], (Json{{"name", "A:1"}, {"title", "Eins"}, {"updated", nets[1]["updated"]}}));
  int64_t newest = count("SELECT MAX(updated) FROM orvo_networks WHERE hidden=0");
  EXPECT_EQ(get("/api/network?since=" + std::to_string(newest))["data"], nullptr);  // strict

  EXPECT_EQ(get("/api/params?since=1233")["data"],
            Json::parse(R"([{"name":"size.photo","value":"12.5","updated":1234}])"));
  EXPECT_EQ(get("/api/params?since=1234")["data"], nullptr);
}

}  // namespace
}  // namespace orvo::replication
