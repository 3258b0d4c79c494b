#include "endpoint/router.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "testing/http/test_http.h"

namespace orvo::endpoint {
namespace {

// Binds every pattern to a handler that names the pattern and its wildcard values.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* p :
         {"/", "/api/version", "/api/device/info/{id}", "/api/device/info/latest",
          "/api/network/info/{name}", "/files/{path...}", "/static/", "/api/{kind}/trend/{id}"}) {
      router_.Handle(p, [](http::ResponseWriter& w, http::Request& r) {
        std::string out = r.pattern;
        for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
        w.Write(out);
      });
    }
  }
  Router router_;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/version", "/api/version"},
      {"/api/version/", "/"},  // no trailing slash in the pattern: exactly that path
      {"/api/device/info/42", "/api/device/info/{id} id=42"},
      {"/api/device/info/latest", "/api/device/info/latest"},
      {"/api/device/info/", "/"},
      {"/api/network/info/A:nnr.5001", "/api/network/info/{name} name=A:nnr.5001"},
      {"/api/network/info/a%2Fb%20c", "/api/network/info/{name} name=a/b c"},
      {"/api/device/trend/9", "/api/{kind}/trend/{id} id=9 kind=device"},
      {"/files/", "/files/{path...} path="},
      {"/files/a/b.js", "/files/{path...} path=a/b.js"},
      {"/files", "/"},
      {"/static/css/x.css", "/static/"},
      {"/nothing/here", "/"},
  };
  for (const auto& [path, want] : cases) {
    http::Request r;
    r.method = "GET";
    r.raw_path = path;
    r.path = *http::Unescape(path, false);
    http::ResponseWriter w;
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.body(), want) << path;
  }
}

TEST_F(RouterTest, UnmatchedPathIs404AndBadPatternsRaise) {
  Router bare;
  bare.Handle("/only", [](http::ResponseWriter&, http::Request&) {});
  http::Request r;
  r.path = r.raw_path = "/other";
  http::ResponseWriter w;
  bare.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");

  EXPECT_THROW(bare.Handle("/only", [](http::ResponseWriter&, http::Request&) {}), Error);
  EXPECT_THROW(bare.Handle("no-slash", [](http::ResponseWriter&, http::Request&) {}), Error);
  EXPECT_THROW(bare.Handle("/a/{rest...}/b", [](http::ResponseWriter&, http::Request&) {}), Error);
  EXPECT_THROW(bare.Handle("/a/{bad-name}", [](http::ResponseWriter&, http::Request&) {}), Error);
}

TEST_F(RouterTest, UncleanPathsAreRedirectedToTheirCleanForm) {
  testing::TestServer server(router_.AsHandler());
  const std::pair<std::string, std::string> cases[] = {
      {"/files/../../etc/passwd", "/etc/passwd"},
      {"/files/%2e%2e/%2E%2E/etc/passwd?x=1", "/etc/passwd?x=1"},
      {"/files/..%2f..%2fetc", "/etc"},
      {"//api///version", "/api/version"},
      {"/api/./version/", "/api/version/"},
      {"/files/a%20b/../c", "/files/c"},
      {"/api/version/.", "/api/version"},
      {"/files/..", "/"},
      {"/files/x//", "/files/x/"},
  };
  for (const auto& [path, location] : cases) {
    testing::HttpResult res = server.Get(path);
    EXPECT_EQ(res.status, 301) << path;
    EXPECT_EQ(res.header.Get("Location"), location) << path;
  }
  EXPECT_EQ(server.Get("/files/a%20b/c").body, "/files/{path...} path=a b/c");
  EXPECT_EQ(server.Get("/static/").body, "/static/");
  // A redirect whose escaped address would outgrow a client's limit on the answer's head.
  const std::string wide(1400, '\xff');
  EXPECT_EQ(server.Get("/files/../" + wide).status, 414);
  EXPECT_EQ(server.Get("/files/../" + wide.substr(0, 1300)).status, 301);
}

// What the server learns of a request before reading its body.
TEST(RouterTraitsTest, BodyLimitAndImmediateOfTheRoute) {
  Router router;
  auto ignore = [](http::ResponseWriter&, http::Request&) {};
  router.Handle("/upload", ignore, 8 << 20);
  router.Handle("/now", ignore, kBodyLimit, true);
  // A guarded route that lets "pass" through from the head, cannot tell "maybe" and refuses
  // the rest: refused requests may bring little, undecided ones the usual, and neither is
  // served at once (its guard asks another service).
  router.Handle("/push", ignore, 64 << 20, true, [](const http::Request& head) {
    const std::string t = head.header.Get("X-T");
    return t == "pass"    ? HeadVerdict::kPasses
           : t == "maybe" ? HeadVerdict::kUndecided
                          : HeadVerdict::kRefuses;
  });
  struct Case {
    std::string path, content_type, token;
    size_t limit;
    bool immediate, guard_refuses = false;
  };
  const Case cases[] = {
      {"/upload", "", "", 8 << 20, false},
      {"/now", "", "", kBodyLimit, true},
      {"/now", "multipart/form-data; boundary=x", "", kFormMemory, true},
      {"/unbound", "", "", kBodyLimit, true},  // answered 404 by the router itself
      {"/push", "", "pass", 64 << 20, true},
      {"/push", "", "maybe", kBodyLimit, false},
      {"/push", "multipart/form-data; boundary=x", "", kUnverifiedBody, false, true},
  };
  for (const Case& c : cases) {
    http::Request head;
    head.path = head.raw_path = c.path;
    if (!c.content_type.empty()) head.header.Set("Content-Type", c.content_type);
    if (!c.token.empty()) head.header.Set("X-T", c.token);
    http::RouteTraits traits = router.Traits(head);
    EXPECT_EQ(traits.body_limit, c.limit) << c.path << " " << c.token;
    EXPECT_EQ(traits.immediate, c.immediate) << c.path << " " << c.token;
    EXPECT_EQ(traits.guard_refuses, c.guard_refuses) << c.path << " " << c.token;
  }
}

}  // namespace
}  // namespace orvo::endpoint
