// Role bindings through the guard and the administration endpoints, over real HTTP on the
// private MariaDB.

#include "access/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "core/format.h"
#include "testing/db/test_database.h"
#include "testing/endpoint/endpoint_server.h"
#include "testing/support/eventually.h"
#include "testing/ums/fake_ums.h"
#include "users/access.h"
#include "users/guard.h"

namespace orvo::access {
namespace {

using endpoint::ActionResult;
using endpoint::Args;
using endpoint::Handler;
using endpoint::Json;
using endpoint::Reply;
using nlohmann::json;
using orvo::testing::Envelope;
using orvo::testing::HttpResult;
using ::testing::HasSubstr;
using users::Role;
using users::Scope;

TEST(Scope, RolesHoldTheRightsUpToTheirOwn) {
  const Scope scope({{"N1", Role::kViewer}, {"N2", Role::kAdmin}}, Role::kRanger);
  struct Case {
    const char* network;
    Role right;
    bool may;
  } cases[] = {
      // The binding for all networks lifts a lower one; a higher one stays.
      {"N1", Role::kViewer, true}, {"N1", Role::kRanger, true}, {"N1", Role::kAdmin, false},
      {"N2", Role::kAdmin, true},  {"N3", Role::kRanger, true}, {"N3", Role::kAdmin, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scope.May(c.right, c.network), c.may) << c.network << " " << users::NameOf(c.right);
  EXPECT_TRUE(scope.MayAnywhere(Role::kAdmin));
  EXPECT_FALSE(scope.MayEverywhere(Role::kAdmin));
  EXPECT_TRUE(scope.MayEverywhere(Role::kRanger));

  const Scope one({{"N1", Role::kRanger}}, std::nullopt);
  EXPECT_FALSE(one.Sees("N2"));
  EXPECT_FALSE(one.MayEverywhere(Role::kViewer));
  EXPECT_FALSE(one.MayAnywhere(Role::kAdmin));
  EXPECT_TRUE(Scope::Everything().MayEverywhere(Role::kAdmin));
  const Scope none({}, std::nullopt);
  EXPECT_FALSE(none.MayAnywhere(Role::kViewer));
}

TEST(RouteRules, EachMethodOfARouteHasOneRule) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const users::RouteRule& rule : users::RouteRules()) {
    EXPECT_TRUE(seen.emplace(rule.method, rule.pattern).second)
        << rule.method << " " << rule.pattern << " twice";
    const bool names = rule.subject == users::RouteRule::Subject::kNetwork ||
                       rule.subject == users::RouteRule::Subject::kDevice ||
                       rule.subject == users::RouteRule::Subject::kSkavid;
    EXPECT_EQ(names, !rule.param.empty()) << rule.pattern << ": where the subject comes from";
  }
  EXPECT_EQ(users::RuleOf("HEAD", "/api/networks"), users::RuleOf("GET", "/api/networks"));
  EXPECT_EQ(users::RuleOf("PUT", "/api/networks"), nullptr);
}

// The administration endpoints and stand-ins for a few guarded routes (registered under the
// patterns of the real ones, so that their rules apply) behind a guard with bindings.
class AccessTest : public orvo::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    for (const char* network : {"N1", "N2"})
      storage::Exec(pool(),
                    "INSERT INTO orvo_networks (name,title,seq,hidden,updated) VALUES (?,?,0,0,0)",
                    network, network);
    // Device 1 in N1, device 2 in N2; SkavID 500 in both.
    for (auto [network, skavid] :
         {std::pair("N1", "11"), {"N2", "22"}, {"N1", "500"}, {"N2", "500"}})
      storage::Exec(pool(),
                    "INSERT INTO orvo_devices (network,skavid,gen,type,category,parent,updated) "
                    "VALUES (?,?,2,'camera','camera',0,0)",
                    network, skavid);
  }

  void SetUp() override {
    storage::Exec(pool(), "DELETE FROM orvo_bindings");
    storage::Exec(pool(), "DELETE FROM orvo_audit");
    for (const char* login : {"viewer", "ranger", "admin", "stranger"})
      ums_.AddAccount({next_id_++, login, login, "pw", ""});
  }

  void build(users::AccessSettings settings = {}) {
    access_ = std::make_shared<users::Access>(db_->pool(), settings);
    guard_.emplace(NetRange(), endpoint::HostNames(), tokens_, users::UMS(ums_.addr()), access_);
    server_.emplace();
    RegisterAccess(server_->router(), *guard_);
    const endpoint::GuardAction guarded = guard_->Action();
    // Each stand-in answers whether the caller's scope is restricted, and audits its write.
    auto stand_in = [&](const char* pattern, std::vector<const char*> methods) {
      auto api = endpoint::New(pattern);
      for (const char* method : methods)
        api->Handle(Handler(method).Actions(
            {guarded, [](Args& args, http::ResponseWriter&, http::Request& r) -> ActionResult {
               if (r.method == "POST") users::Audit(args, "ignore", "", "500", "", "ok");
               return Reply::OK(users::ScopeOf(args).Unrestricted());
             }}));
      endpoint::Register(api, {&server_->router()});
    };
    stand_in("/api/network/info/{name}", {"GET"});
    stand_in("/api/device/info/{id}", {"GET", "POST"});
    stand_in("/api/ignore", {"POST"});
    stand_in("/api/networks", {"GET"});
    stand_in("/api/orvo", {"GET"});
    stand_in("/api/unruled", {"GET"});
  }

  void bind(const std::string& user, const std::string& network, const std::string& role) {
    auto r = server_->PostForm("/api/access/bindings",
                               Sprintf("user=%s&network=%s&role=%s", user, network, role));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A request of `login` from outside the trusted networks; `login` "" brings no token.
  HttpResult as(const std::string& login, const std::string& method, const std::string& path) {
    std::vector<std::string> headers = {"X-Forwarded-For: 203.0.113.9"};
    if (!login.empty()) headers.push_back("X-T: " + ums_.IssueToken(login));
    return server_->Fetch({method, path, headers});
  }

  uint64_t next_id_ = 1;
  orvo::testing::FakeUms ums_;
  const users::Token tokens_;
  std::shared_ptr<users::Access> access_;
  std::optional<users::Guard> guard_;
  std::optional<orvo::testing::EndpointServer> server_;
};

TEST_F(AccessTest, WithoutBindingsEveryCallerHasEveryRight) {
  build();
  for (const char* path : {"/api/network/info/N2", "/api/device/info/2", "/api/unruled"}) {
    auto r = as("stranger", "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(Envelope(r)["data"], true) << path;
  }
  EXPECT_EQ(as("stranger", "POST", "/api/ignore?id=500").status, 200);
  // Administration is open to everybody too until someone is bound.
  EXPECT_EQ(as("stranger", "GET", "/api/access/bindings").status, 200);
  // The audit log names the caller, also one on a trusted network who brings an own token.
  const std::string own = tokens_.New(13800000001, users::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(server_->Fetch({"POST", "/api/ignore?id=500", {"X-T: " + own}}).status, 200);
  EXPECT_EQ(server_->Fetch({"POST", "/api/ignore?id=500"}).status, 200);
  const json audit = Envelope(as("stranger", "GET", "/api/audit"))["data"];
  std::vector<std::string> who;
  for (const json& a : audit) who.push_back(a["who"]);
  EXPECT_THAT(who, ::testing::ElementsAre("trusted 127.0.0.1", "13800000001", "stranger"));
}

TEST_F(AccessTest, BindingsDecideWhatEachCallerSeesAndDoes) {
  build();
  bind("viewer", "N1", "viewer");
  bind("ranger", "N1", "ranger");
  bind("admin", "*", "admin");
  struct Case {
    const char* who;
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"viewer", "GET", "/api/network/info/N1", 200},
      {"viewer", "GET", "/api/network/info/N2", 404},  // as if it did not exist
      {"viewer", "GET", "/api/device/info/1", 200},
      {"viewer", "GET", "/api/device/info/2", 404},
      {"viewer", "GET", "/api/device/info/999", 200},  // no such device: the endpoint's answer
      {"viewer", "POST", "/api/device/info/1", 403},   // an alias needs an administrator
      {"viewer", "POST", "/api/ignore?id=11", 403},
      {"ranger", "POST", "/api/ignore?id=11", 200},
      {"ranger", "POST", "/api/ignore?id=22", 404},
      {"ranger", "POST", "/api/ignore?id=500", 403},  // also listed in N2
      {"ranger", "POST", "/api/device/info/1", 403},
      {"viewer", "GET", "/api/networks", 200},
      {"viewer", "GET", "/api/orvo", 403},
      {"viewer", "GET", "/api/unruled", 403},  // a route without a rule
      {"viewer", "GET", "/api/access/bindings", 403},
      {"admin", "POST", "/api/ignore?id=500", 200},
      {"admin", "GET", "/api/orvo", 200},
      {"admin", "GET", "/api/unruled", 200},           // every right everywhere: no rule needed
      {"stranger", "GET", "/api/device/info/2", 200},  // unbound: as before
      {"", "GET", "/api/network/info/N1", 401},
  };
  for (const Case& c : cases) {
    auto r = as(c.who, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << r.body;
  }
  EXPECT_THAT(as("viewer", "GET", "/api/network/info/N2").body, HasSubstr("网络'N2'不存在"));
  EXPECT_THAT(as("viewer", "POST", "/api/device/info/1").body, HasSubstr("需要admin角色"));
  // Trusted callers without a token keep every right; with a token they are judged by it.
  EXPECT_EQ(server_->Get("/api/network/info/N2").status, 200);
  EXPECT_EQ(server_->Get("/api/network/info/N2", {"X-T: " + ums_.IssueToken("viewer")}).status,
            404);
  // The viewer's scope reaches the endpoint; an administrator of everything is unrestricted.
  EXPECT_EQ(Envelope(as("viewer", "GET", "/api/networks"))["data"], false);
  EXPECT_EQ(Envelope(as("admin", "GET", "/api/networks"))["data"], true);
}

TEST_F(AccessTest, DenyUnboundRefusesCallersWithoutBindings) {
  build({.deny_unbound = true});
  EXPECT_EQ(as("stranger", "GET", "/api/networks").status, 403);
  EXPECT_EQ(as("stranger", "GET", "/api/network/info/N1").status, 404);
  EXPECT_EQ(server_->Get("/api/network/info/N1").status, 200) << "trusted, no token";
  bind("stranger", "N1", "viewer");
  EXPECT_EQ(as("stranger", "GET", "/api/network/info/N1").status, 200);
}

TEST_F(AccessTest, BindingChangesApplyAtOnceAndAreAudited) {
  build();
  bind("admin", "*", "admin");
  bind("viewer", "N1", "viewer");
  EXPECT_EQ(as("viewer", "GET", "/api/network/info/N2").status, 404);
  // The administrator makes the viewer a ranger of N2 as well, then removes the N1 binding.
  auto changed = as("admin", "POST", "/api/access/bindings?user=viewer&network=N2&role=ranger");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(as("viewer", "GET", "/api/network/info/N2").status, 200);
  json list = Envelope(as("admin", "GET", "/api/access/bindings"))["data"];
  ASSERT_EQ(list.size(), 3u) << list;
  int64_t n1 = 0;
  for (const json& b : list)
    if (b["user"] == "viewer" && b["network"] == "N1") n1 = b["id"];
  EXPECT_EQ(as("admin", "DELETE", Sprintf("/api/access/bindings?id=%d", n1)).status, 200);
  EXPECT_EQ(as("viewer", "GET", "/api/network/info/N1").status, 404);
  EXPECT_EQ(as("admin", "DELETE", Sprintf("/api/access/bindings?id=%d", n1)).status, 404);

  // Refused bindings: a role that is none, a network that is none, a caller who is no admin.
  EXPECT_EQ(as("admin", "POST", "/api/access/bindings?user=x&network=N1&role=owner").status, 400);
  EXPECT_EQ(as("admin", "POST", "/api/access/bindings?user=x&network=N9&role=viewer").status, 404);
  EXPECT_EQ(as("viewer", "POST", "/api/access/bindings?user=viewer&network=*&role=admin").status,
            403);
  // Writes: a ranger's ignore and the refused attempts.
  EXPECT_EQ(as("viewer", "POST", "/api/ignore?id=22").status, 200);  // ranger of N2 now
  EXPECT_EQ(as("viewer", "POST", "/api/ignore?id=11").status, 404);

  json audit = Envelope(as("admin", "GET", "/api/audit"))["data"];
  std::vector<std::string> lines;
  for (const json& a : audit)
    lines.push_back(Sprintf("%s %s %s %s %s", a["who"].get<std::string>(),
                            a["what"].get<std::string>(), a["network"].get<std::string>(),
                            a["device"].get<std::string>(), a["outcome"].get<std::string>()));
  EXPECT_THAT(lines,
              ::testing::ElementsAre("viewer ignore  11 refused 404", "viewer ignore  500 ok",
                                     "viewer binding   refused 403", "admin binding N1  ok",
                                     "admin binding N2  ok", "trusted 127.0.0.1 binding N1  ok",
                                     "trusted 127.0.0.1 binding   ok"))
      << audit;
  // Filters and CSV.
  json mine = Envelope(as("admin", "GET", "/api/audit?who=viewer&what=ignore"))["data"];
  EXPECT_EQ(mine.size(), 2u) << mine;
  EXPECT_EQ(Envelope(as("admin", "GET", "/api/audit?from=2000-01-01&to=2000-01-02"))["data"],
            json::array());
  EXPECT_EQ(as("admin", "GET", "/api/audit?from=yesterday").status, 400);
  auto csv = as("admin", "GET", "/api/audit?format=csv&who=viewer");
  EXPECT_EQ(csv.status, 200);
  EXPECT_THAT(csv.body, ::testing::StartsWith("id,at,who,what,network,device,detail,outcome\r\n"));
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4) << csv.body;
  EXPECT_EQ(as("viewer", "GET", "/api/audit").status, 403);
}

// Bindings written by another instance on the same database apply after `refresh`, at once
// after `Refresh`.
TEST_F(AccessTest, KeptBindingsAreReadAgainAfterTheirRefresh) {
  auto insert = [](const char* user) {
    storage::Exec(
        pool(), "INSERT INTO orvo_bindings (user,network,role,updated) VALUES (?,'N1','viewer',0)",
        user);
  };
  users::Access slow(db_->pool(), {.refresh = std::chrono::hours(1)});
  EXPECT_FALSE(slow.Restricting());
  insert("one");
  EXPECT_TRUE(slow.ScopeFor("one").Unrestricted()) << "kept for an hour";
  slow.Refresh();
  EXPECT_FALSE(slow.ScopeFor("one").Unrestricted());
  EXPECT_TRUE(slow.Restricting());

  users::Access quick(db_->pool(), {.refresh = std::chrono::milliseconds(1)});
  EXPECT_TRUE(quick.ScopeFor("two").Unrestricted());
  insert("two");
  EXPECT_TRUE(orvo::testing::Eventually([&] { return !quick.ScopeFor("two").Unrestricted(); },
                                        std::chrono::seconds(10), "the new binding read"));
}

TEST_F(AccessTest, MeTellsTheCallerWhatTheyMayDo) {
  build();
  bind("ranger", "N1", "ranger");
  bind("ranger", "*", "viewer");
  json me = Envelope(as("ranger", "GET", "/api/access/me"))["data"];
  EXPECT_EQ(me, json::parse(R"({"user": "ranger", "unrestricted": false, "all": "viewer",
                                "networks": {"N1": "ranger"}})"));
  json trusted = Envelope(server_->Get("/api/access/me"))["data"];
  EXPECT_EQ(trusted["unrestricted"], true);
  EXPECT_EQ(trusted["user"], "trusted 127.0.0.1");
}

}  // namespace
}  // namespace orvo::access
