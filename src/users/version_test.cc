/*
 * Pins the version endpoint's status, content type and exact body, including indentation and final
 * newline, and checks that POST gets 405 because only GET has a handler.
 */
#include "users/version.h"

#include <gtest/gtest.h>

#include "testing/endpoint/endpoint_server.h"

namespace orvo::users {
namespace {

TEST(VersionTest, AnswersTheBuildVersionToAnybody) {
  orvo::testing::EndpointServer server;
  RegisterVersion(server.router());
  auto r = server.Get("/api/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\n    \"code\": 200,\n    \"data\": \"V651.ziza2d7\"\n}\n");
  EXPECT_EQ(server.Fetch({"POST", "/api/version"}).status, 405);
}

}  // namespace
}  // namespace orvo::users
