// The front end over real HTTP, through the request router as the service binds it.

#include "dashboard/frontend.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "testing/endpoint/endpoint_server.h"
#include "testing/process/process.h"

namespace orvo::dashboard {
namespace {

using orvo::testing::HttpResult;

struct Served {
  explicit Served(const std::string& workDir) { RegisterFrontend(workDir, server.router()); }
  HttpResult Get(const std::string& path, bool cookie = false) const {
    return server.Get(path, cookie ? std::vector<std::string>{"Cookie: a=1; t=anything"}
                                   : std::vector<std::string>{});
  }
  orvo::testing::EndpointServer server;
};

struct Case {
  std::string path;
  bool cookie;
  long status;
  std::string type;      // Content-Type, or Location for a redirect
  std::string bodyHead;  // expected start of the body
};

void expectCases(const Served& s, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.cookie ? " with cookie" : " without cookie"));
    HttpResult res = s.Get(c.path, c.cookie);
    EXPECT_EQ(res.status, c.status);
    if (res.status == 302) {
      EXPECT_EQ(res.header.Get("Location"), c.type);
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_EQ(res.header.Get("Content-Type").rfind(c.type, 0), 0u)
          << res.header.Get("Content-Type");
      EXPECT_EQ(res.body.substr(0, c.bodyHead.size()), c.bodyHead);
    }
  }
}

TEST(Frontend, RootRedirectsToTheIndexWithATimeStamp) {
  Served s("");
  int64_t before = std::time(nullptr);
  HttpResult res = s.Get("/");
  int64_t after = std::time(nullptr);
  ASSERT_EQ(res.status, 302);
  std::string location = res.header.Get("Location");
  ASSERT_EQ(location.rfind("/index.html?ts=", 0), 0u) << location;
  int64_t ts = std::stoll(location.substr(15));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(Frontend, ServesTheBuiltInTree) {
  Served s("");
  expectCases(
      s,
      {
          {"/login.html", false, 200, "text/html", "<!DOCTYPE html>"},
          {"/index.html", false, 302, "/login.html", ""},
          {"/index.html", true, 200, "text/html", "<!DOCTYPE html>"},
          {"/device.html", true, 200, "text/html", "<!DOCTYPE html>"},
          {"/nothing.html", false, 302, "/login.html", ""},  // the redirect comes first
          {"/nothing.html", true, 404, "text/plain", "not found"},
          {"/css/common.css", false, 200, "text/css", ""},
          {"/js/until.js", false, 200, "application/javascript", ""},
          {"/js/jquery.min.js", false, 200, "application/javascript", "/*! jQuery v3.7.1"},
          {"/css/font/fonts/bootstrap-icons.woff2", false, 200, "application/octet-stream", "wOF2"},
          {"/css", false, 404, "text/plain", "not found"},  // a folder is no file
          {"/api/undeclared", false, 404, "text/plain", "not found"},
      });
}

// Files are read, never changed: GET and HEAD are served, OPTIONS lists them, any other method is
// refused with the list, whatever the path.
TEST(Frontend, ServesOnlyReadingMethods) {
  Served s("");
  struct MethodCase {
    std::string method;
    std::string path;
    long status;
    std::string allow;  // expected Allow header, "" for none
  };
  const std::string allow = "GET, HEAD, OPTIONS";
  for (const MethodCase& c : std::vector<MethodCase>{
           {"GET", "/login.html", 200, ""},
           {"HEAD", "/login.html", 200, ""},
           {"HEAD", "/nothing.html", 302, ""},
           {"DELETE", "/login.html", 405, allow},
           {"POST", "/login.html", 405, allow},
           {"PUT", "/js/until.js", 405, allow},
           {"PATCH", "/", 405, allow},
           {"DELETE", "/nothing.html", 405, allow},
           {"OPTIONS", "/login.html", 204, allow},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpResult res = s.server.Fetch({c.method, c.path});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header.Get("Allow"), c.allow);
    if (c.method == "GET") {
      EXPECT_EQ(res.body.rfind("<!DOCTYPE html>", 0), 0u) << res.body;
    } else if (c.method == "HEAD" && c.status == 200) {
      EXPECT_EQ(res.header.Get("Content-Type"), "text/html");
      EXPECT_NE(res.header.Get("Content-Length"), "0");
      EXPECT_EQ(res.body, "");
    } else if (c.status == 405) {
      EXPECT_EQ(res.body.find("<!DOCTYPE"), std::string::npos) << res.body;
    } else if (c.method == "OPTIONS") {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST(Frontend, WorkFolderReplacesTheBuiltInTree) {
  orvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/www/img");
  dir.Write("www/index.html", "<!DOCTYPE html>mine");
  dir.Write("www/img/logo.svg", "<svg/>");
  dir.Write("www/img/photo.JPEG", "jpeg");
  dir.Write("secret.txt", "outside");
  Served s(dir.path() + "/www/");
  expectCases(s, {
                     {"/index.html", true, 200, "text/html", "<!DOCTYPE html>mine"},
                     {"/login.html", false, 404, "text/plain",
                      "not found"},  // built in, but not in the folder
                     {"/img/logo.svg", false, 200, "application/octet-stream", "<svg/>"},
                     {"/img/photo.JPEG", false, 200, "image/jpeg", "jpeg"},
                     {"/img", false, 404, "text/plain", "not found"},
                 });

  // However the path is spelt, nothing outside the folder is sent: the router redirects to the
  // clean path, and the handler itself refuses dot segments it might be handed directly.
  for (const char* raw : {"/../secret.txt", "/%2e%2e/secret.txt", "/img/..%2f..%2fsecret.txt",
                          "/img/%2E%2E%2F%2E%2E%2Fsecret.txt", "//secret.txt"}) {
    SCOPED_TRACE(raw);
    std::string reply = orvo::testing::RawExchange(
        s.server.port(),
        std::string("GET ") + raw + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.find("outside"), std::string::npos) << reply;
  }
  auto handler = FrontendHandler(dir.path() + "/www");
  for (const char* path : {"/../secret.txt", "/img/../../secret.txt", "/./../secret.txt"}) {
    http::Request r;
    r.path = path;
    http::ResponseWriter w;
    handler(w, r);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "not found") << path;
  }
}

}  // namespace
}  // namespace orvo::dashboard
