#include "users/version.h"

#include <gtest/gtest.h>

#include "testing/http/test_http.h"

namespace orvo::users {
namespace {

TEST(VersionTest, AnswersTheBuildVersionToAnybody) {
  endpoint::Router router;
  RegisterVersion(router);
  orvo::testing::TestServer server(router.AsHandler());
  auto r = server.Get("/api/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\n    \"code\": 200,\n    \"data\": \"V651.ziza2d7\"\n}\n");
  EXPECT_EQ(server.Fetch({"POST", "/api/version"}).status, 405);
}

}  // namespace
}  // namespace orvo::users
