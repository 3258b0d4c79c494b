// /api/telop over real HTTP on the private MariaDB, with the fake hub and a fake scheduler.

#include "telop/telop.h"

#include <gtest/gtest.h>

#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/guard/test_guard.h"
#include "testing/hubfake/hub_fake.h"

namespace orvo::telop {
namespace {

using nlohmann::json;
using orvo::testing::FakeHub;
using orvo::testing::FakeScheduler;

class TelopTest : public orvo::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    station_ = addDevice("N1", 1001, 2, "station", "station");
    camera_ = addDevice("N1", 1002, 2, "camera", "camera");
    old_ = addDevice("N1", 1003, 1, "station", "station");
    odd_ = addDevice("N1", 1004, 2, "relay", "relay");
    orphan_ = addDevice("N9", 1005, 2, "station", "station");
  }
  static int64_t addDevice(const std::string& net, int64_t skavid, int gen, const std::string& type,
                           const std::string& category) {
    return storage::Exec(*db_->pool(),
                         "INSERT INTO orvo_devices (network,skavid,usersn,gen,type,category,"
                         "parent,updated) VALUES (?,?,'',?,?,?,0,0)",
                         net, std::to_string(skavid), gen, type, category)
        .LastInsertId();
  }

  void SetUp() override {
    hub_.AddNetwork("N1", sched_.port(), "s-1");
    RegisterTelop(server_.router(), guard_.Action(), db_->pool(),
                  std::make_shared<Hub>(ZampSettings{hub_.addr(), "op", "secret-pass"}));
  }

  json get(int64_t id) {
    return orvo::testing::Envelope(server_.Get("/api/telop?id=" + std::to_string(id)));
  }
  json post(int64_t id, const std::string& cmd, const std::string& more = "") {
    return orvo::testing::Envelope(
        server_.PostForm("/api/telop", "id=" + std::to_string(id) + "&cmd=" + cmd + more));
  }
  static json pairs(std::vector<std::pair<std::string, std::string>> list) {
    json out = json::array();
    for (auto& [l, v] : list) out.push_back({{"label", l}, {"value", v}});
    return out;
  }

  static inline int64_t station_, camera_, old_, odd_, orphan_;
  FakeHub hub_{"op", "secret-pass"};
  FakeScheduler sched_{hub_};
  const users::Guard guard_ = orvo::testing::TestGuard();
  orvo::testing::EndpointServer server_;
};

TEST_F(TelopTest, DeviceChecksComeBeforeAnyOutsideCall) {
  for (json j : {get(987), post(987, "reboot")}) {
    EXPECT_EQ(j["code"], 404);
    EXPECT_EQ(j["mesg"], "设备'987'不存在");
  }
  for (json j : {get(old_), post(old_, "reboot")}) {
    EXPECT_EQ(j["code"], 406);
    EXPECT_EQ(j["mesg"], "仅支持A网二代设备");
  }
  EXPECT_EQ(get(odd_)["mesg"], "未知的设备类型");
  EXPECT_EQ(get(odd_)["code"], 406);
  EXPECT_TRUE(hub_.Requests().empty());
  EXPECT_TRUE(sched_.Requests().empty());
}

TEST_F(TelopTest, CommandSetsByCategory) {
  EXPECT_EQ(get(camera_)["data"],
            json::parse(R"([{"label":"查询寄存指令","name":"preget","args":[]}])"));
  json station = get(station_)["data"];
  ASSERT_EQ(station.size(), 5u);
  std::vector<std::string> names;
  for (const json& c : station) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"get_module_ver", "get_rom_ver", "get_apps_ver",
                                             "stat_file", "reboot"}));
  // Keys in the order label, name, args.
  auto ordered =
      nlohmann::ordered_json::parse(server_.Get("/api/telop?id=" + std::to_string(station_)).body);
  EXPECT_EQ(
      ordered["data"][3].dump(),
      R"({"label":"查询文件","name":"stat_file","args":[{"name":"args","label":"文件路径"}]})");
}

TEST_F(TelopTest, CommandsThroughTheScheduler) {
  sched_.SetProps({{"RDT ver", "r1.5"}, {"PTT ver", "p2"}, {"rom ver", "3.1.4.159"}});
  sched_.SetApps({{"cam", "1.2", "9.9"}, {"up", "", "0.7"}});
  sched_.SetFiles({"/data/a.bin"});
  EXPECT_EQ(post(station_, "get_module_ver")["data"],
            pairs({{"RDT固件版本号", "r1.5"}, {"PTT固件版本号", "p2"}}));
  EXPECT_EQ(post(station_, "get_rom_ver")["data"], pairs({{"ROM版本号", "3.1.4"}}));
  json apps = post(station_, "get_apps_ver")["data"];
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, pairs({{"cam", "1.2"}, {"up", "0.7"}}));
  EXPECT_EQ(post(station_, "stat_file", "&args=/data/a.bin")["data"],
            pairs({{"查询结果", "文件/data/a.bin已存在"}}));
  EXPECT_EQ(post(station_, "stat_file", "&args=/data/b.bin")["data"],
            pairs({{"查询结果", "文件/data/b.bin不存在"}}));
  EXPECT_EQ(post(station_, "reboot")["data"], pairs({{"执行结果", "执行成功"}}));
  EXPECT_EQ(post(station_, "fly")["data"], pairs({{"执行结果", "未知的指令，无法执行"}}));

  // Every scheduler request carried the token and the device identifier.
  for (const auto& r : sched_.Requests()) {
    if (r.path == "/api/login") continue;
    EXPECT_EQ(r.args.at("skavid"), std::vector<std::string>{"1001"}) << r.path;
  }
  auto props = sched_.Requests("/api/telop/get_prop");
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[0].args.at("props")[0], "RDT ver,PTT ver");
  EXPECT_EQ(props[0].args.at("page")[0], "station_sys_props");
  EXPECT_EQ(props[0].args.at("timeout")[0], "55");
  EXPECT_EQ(props[2].args.at("props")[0], "apps info");
  // One hub log-in and one scheduler log-in served all seven commands.
  EXPECT_EQ(hub_.Requests("/api/login").size(), 1u);
  EXPECT_EQ(sched_.Requests("/api/login").size(), 1u);
  // The hub got the configured account.
  auto login = hub_.Requests("/api/login")[0].args;
  EXPECT_EQ(login.at("class")[0], "A");
  EXPECT_EQ(login.at("user")[0], "op");
}

TEST_F(TelopTest, RomVersionTrimming) {
  for (const auto& [rom, shown] : std::vector<std::pair<std::string, std::string>>{
           {"3.1.4.159", "3.1.4"}, {"7.2", "7"}, {"42", ""}, {"", ""}}) {
    sched_.SetProps({{"rom ver", rom}});
    EXPECT_EQ(post(station_, "get_rom_ver")["data"], pairs({{"ROM版本号", shown}})) << rom;
  }
}

TEST_F(TelopTest, RepliesWithoutCommandRun) {
  struct Case {
    int64_t id;
    std::string cmd;
    int code;
    std::string mesg;
  };
  for (const Case& c : std::vector<Case>{
           {camera_, "preget", 501, "TODO: 'preget'尚未实现"},
           {station_, "preget", 406, "当前设备不支持此指令"},
           {camera_, "reboot", 406, "当前设备不支持此指令"},
           {station_, "send_file", 501, "TODO: 'send_file'尚未实现"},
       }) {
    json j = post(c.id, c.cmd);
    EXPECT_EQ(j["code"], c.code) << c.cmd;
    EXPECT_EQ(j["mesg"], c.mesg) << c.cmd;
  }
  EXPECT_EQ(post(station_, "stat_file")["data"],
            pairs({{"执行结果", "无法执行"}, {"error", "未提供文件名"}}));
  EXPECT_TRUE(sched_.Requests("/api/telop/reboot").empty());
  EXPECT_TRUE(sched_.Requests("/api/telop/file").empty());
  EXPECT_EQ(sched_.Requests("/api/login").size(), 1u);  // lookup and token still ran
}

TEST_F(TelopTest, SchedulerFailureGivesTheFailurePair) {
  sched_.FailCommands(500);
  for (const std::string cmd : {"reboot", "get_module_ver", "get_rom_ver", "get_apps_ver"}) {
    json j = post(station_, cmd);
    EXPECT_EQ(j["code"], 200) << cmd;
    ASSERT_EQ(j["data"].size(), 2u) << j;
    EXPECT_EQ(j["data"][0], json({{"label", "执行结果"}, {"value", "执行失败"}}));
    EXPECT_EQ(j["data"][1]["label"], "error");
    EXPECT_NE(j["data"][1]["value"].get<std::string>().find("500"), std::string::npos) << j;
    // No token reaches the error text.
    EXPECT_EQ(j["data"][1]["value"].get<std::string>().find("a2s-"), std::string::npos) << j;
  }
  json j = post(station_, "stat_file", "&args=/x");
  EXPECT_EQ(j["data"][0]["value"], "执行失败");
}

TEST_F(TelopTest, ExpiredHubTokenLogsInOnceAgain) {
  hub_.SetTokenLife(std::chrono::milliseconds(-1));  // the first token is born expired
  EXPECT_EQ(post(station_, "reboot")["mesg"], "找不到对应的scheduler");
  EXPECT_EQ(hub_.Requests("/api/login").size(), 1u);
  EXPECT_TRUE(hub_.Requests("/api/cfg/net").empty());
  hub_.SetTokenLife(std::chrono::hours(1));
  EXPECT_EQ(post(station_, "reboot")["code"], 200);
  EXPECT_EQ(hub_.Requests("/api/login").size(), 2u);  // exactly one more log-in
  EXPECT_EQ(hub_.Requests("/api/cfg/net").size(), 1u);
  EXPECT_EQ(post(station_, "reboot")["code"], 200);
  EXPECT_EQ(hub_.Requests("/api/login").size(), 2u);
}

TEST_F(TelopTest, MissingSchedulerOrToken) {
  EXPECT_EQ(post(orphan_, "reboot")["mesg"], "找不到对应的scheduler");  // network unknown
  {
    FakeHub other("op", "secret-pass");  // a scheduler that does not know our hub's tokens
    FakeScheduler stranger(other);
    hub_.AddNetwork("N9", stranger.port(), "s-9");
    json j = post(orphan_, "reboot");
    EXPECT_EQ(j["mesg"], "scheduler已失去连接");
    EXPECT_EQ(j["code"], 404);
  }
  orvo::testing::EndpointServer without_hub;
  RegisterTelop(without_hub.router(), guard_.Action(), db_->pool(), std::make_shared<Hub>());
  EXPECT_EQ(orvo::testing::Envelope(without_hub.PostForm(
                "/api/telop", "id=" + std::to_string(station_) + "&cmd=reboot"))["mesg"],
            "找不到对应的scheduler");
}

}  // namespace
}  // namespace orvo::telop
