#include "httpc/http_do.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/format.h"
#include "testing/http/test_http.h"
#include "testing/support/raised.h"
#include "testing/ums/fake_ums.h"

namespace orvo::httpc {
namespace {

using orvo::testing::FakeUms;
using orvo::testing::Raised;
using orvo::testing::UmsAnswer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HttpDo, ReachesHostAndPortOfEveryAddressForm) {
  FakeUms ums;
  std::string port = std::to_string(ums.port());
  // The forms cover a missing scheme, schemes in mixed letter case, a host name, and an address
  // whose own path, query and fragment must not reach the server.
  for (std::string addr :
       {"127.0.0.1:" + port + "/", "HTTP://127.0.0.1:" + port,
        "Http://127.0.0.1:" + port + "/base/path?x=1#frag", "localhost:" + port}) {
    SCOPED_TRACE(addr);
    // The server is shared by all forms, so each round counts from here and expects exactly one
    // more request.
    size_t before = ums.Requests().size();
    Json realms;
    PeerReply reply = httpDo("GET", addr, "/api/um/realm", {{"q", {"orvo"}}}, &realms);
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.mesg, "");
    EXPECT_EQ(realms, Json::parse(R"([{"id": 1, "name": "orvo"}])"));
    auto seen = ums.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, "/api/um/realm?q=orvo");
    EXPECT_EQ(seen.back().content_type, "application/x-www-form-urlencoded");
  }
  // The blank makes the URL invalid, so nothing is sent. The expected text begins at the host:
  // "user:pw@" has been cut from the address.
  std::string bad = Raised([&] { httpDo("GET", "user:pw@127.0.0.1:" + port + " x", "/p"); });
  EXPECT_THAT(bad, StartsWith("invalid address \"127.0.0.1:" + port + " x\": "));
}

TEST(HttpDo, EncodesFormsWithSortedNames) {
  // Covers sorting, repeated names, a name without values ("c", which vanishes), and bytes to
  // escape: "&" becomes %26, "=" %3D, "ü" %C3%BC and "/" %2F, while "~" stays.
  EXPECT_EQ(EncodeForm({{"b", {"x y", "z"}}, {"a", {"1&2=ü/~"}}, {"c", {}}}),
            "a=1%262%3D%C3%BC%2F~&b=x+y&b=z");
  EXPECT_EQ(EncodeForm({}), "");

  FakeUms ums;
  ums.Answer("/p", {200, R"({"code": 200})"});
  // Given with "b" first; the expected targets start with "a" because the map sorts its names.
  Values form{{"b", {"x y"}}, {"a", {"1", "2"}}};
  for (const char* method : {"GET", "DELETE"}) httpDo(method, ums.addr(), "/p", form);
  httpDo("POST", ums.addr(), "/p", form);
  // A POST without a form must still arrive as a POST, with an empty body.
  httpDo("POST", ums.addr(), "/p");
  auto seen = ums.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/p?a=1&a=2&b=x+y");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/p?a=1&a=2&b=x+y");
  EXPECT_EQ(seen[2].target, "/p");
  // The server decodes the posted body back into the same fields, so encoding loses nothing.
  EXPECT_EQ(seen[2].form, form);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_TRUE(seen[3].form.empty());
  // The address is valid here, so the method is the sole reason for the failure.
  EXPECT_EQ(Raised([&] { httpDo("PUT", ums.addr(), "/p", form); }),
            "TrellService: method 'PUT' not supported");
}

TEST(HttpDo, ReadsTheEnvelope) {
  FakeUms ums;
  // In the rows below `Json{{"id", 7}}` is the object {"id": 7}, and `Json{1}` is the array [1],
  // not the number 1.
  struct Case {
    std::string name, body;
    int code;
    std::string mesg;
    Json data;  // what a JSON holder holds afterwards (it starts as "untouched")
  } cases[] = {
      {"success", R"({"code": 200, "data": {"id": 7}, "mesg": "ok"})", 200, "ok", Json{{"id", 7}}},
      {"keys in any letter case", R"({"Code": 200, "DATA": [1], "Mesg": "x"})", 200, "x", Json{1}},
      {"refusal leaves the holder", R"({"code": 404, "data": {"id": 7}, "mesg": "没有"})", 404,
       "没有", "untouched"},
      {"null data leaves the holder", R"({"code": 200, "data": null})", 200, "", "untouched"},
      {"absent keys", R"({})", 0, "", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ums.Answer("/p", {200, c.body});
    // A value that no answer contains, so an untouched holder can be told from one that was
    // filled.
    Json holder = "untouched";
    PeerReply reply = httpDo("GET", ums.addr(), "/p", {}, &holder);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.mesg, c.mesg);
    EXPECT_EQ(holder, c.data);
  }

  // Text holders take a JSON string, or the whole body when it is no envelope.
  std::string text;
  ums.Answer("/p", {200, R"({"code": 200, "data": "abc"})"});
  EXPECT_EQ(httpDo("GET", ums.addr(), "/p", {}, &text).code, 200);
  EXPECT_EQ(text, "abc");
  // A valid envelope whose data has the wrong type: this raises, whereas a body that is no
  // envelope is stored as text.
  ums.Answer("/p", {200, R"({"code": 200, "data": 5})"});
  EXPECT_THAT(Raised([&] { httpDo("GET", ums.addr(), "/p", {}, &text); }), HasSubstr("reply data"));

  // Each body fails another check of the envelope: no JSON, empty, an array instead of an object,
  // a code that is a string, a code with a fraction, and a message that is a number. All three
  // kinds of holder are tried on each.
  for (std::string body : {"<html>busy</html>", "", "[1, 2]", R"({"code": "200"})",
                           R"({"code": 200.5})", R"({"code": 200, "mesg": 3})"}) {
    SCOPED_TRACE(body);
    ums.Answer("/p", {200, body});
    PeerReply none = httpDo("POST", ums.addr(), "/p");
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.mesg, "");
    // Set anew each round, so that even the empty body must visibly replace it.
    text = "before";
    EXPECT_EQ(httpDo("GET", ums.addr(), "/p", {}, &text).code, 0);
    EXPECT_EQ(text, body);
    Json holder;
    EXPECT_EQ(Raised([&] { httpDo("GET", ums.addr(), "/p", {}, &holder); }),
              "API reply is not JSON");
  }
}

TEST(HttpDo, RaisesTransportAndStatusFailuresWithoutTheQuery) {
  FakeUms ums;
  // The body claims success, so the raised text proves that the HTTP status decides.
  ums.Answer("/api/um/token/verify", {500, R"({"code": 200})"});
  Values secret{{"t", {"secret-token"}}};
  EXPECT_EQ(Raised([&] { httpDo("GET", ums.addr(), "/api/um/token/verify", secret); }),
            "500 Internal Server Error");
  // With an empty body, the text can come only from the status line.
  ums.Answer("/api/um/token/verify", {404, ""});
  EXPECT_EQ(Raised([&] { httpDo("GET", ums.addr(), "/api/um/token/verify", secret); }),
            "404 Not Found");

  std::string addr;
  {
    FakeUms gone;
    addr = gone.addr();
  }  // nobody listens there any more
  // Credentials in the address and a token in the query: the expected text holds neither, but
  // still names method, host, port and path.
  std::string failure =
      Raised([&] { httpDo("GET", "user:pass@" + addr, "/api/um/token/verify", secret); });
  EXPECT_THAT(failure, HasSubstr("GET http://" + addr + "/api/um/token/verify: "));
  EXPECT_THAT(failure, Not(HasSubstr("secret")));
  EXPECT_THAT(failure, Not(HasSubstr("pass")));
}

// The lower-level request: method, body and content type as given, any status returned, the
// timeout raised without the query.
TEST(SendRequest, SendsAsGivenAndLimitsTheTime) {
  orvo::testing::TestServer peer([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    w.WriteHeader(r.path == "/missing" ? 404 : 200);
    // Echoes method, content type and body with a blank between them; a GET without the last two
    // thus gives "GET" and two blanks.
    w.Write(r.method + " " + r.header.Get("Content-Type") + " " + r.body);
  });
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    ClientRequest request;
    long status;
    std::string body, statusText;
  } cases[] = {
      {{.url = base + "/a?x=1"}, 200, "GET  ", "200 OK"},
      {{.method = "POST",
        .url = base + "/a",
        .body = "\x01\x02",
        .contentType = "application/octet-stream"},
       200,
       "POST application/octet-stream \x01\x02",
       "200 OK"},
      {{.method = "PUT", .url = base + "/a", .body = "b", .contentType = "text/plain"},
       200,
       "PUT text/plain b",
       "200 OK"},
      {{.url = base + "/missing"}, 404, "GET  ", "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    ClientResponse response = SendRequest(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(StatusText(response), c.statusText);
  }
  std::string slow = Raised([&] {
    // The server waits 1000 ms before it answers, five times the 200 ms allowed, so the timeout
    // ends the call first.
    SendRequest({.url = base + "/slow?token=secret", .timeout = std::chrono::milliseconds(200)});
  });
  EXPECT_THAT(slow, StartsWith("GET " + base + "/slow: "));
  EXPECT_THAT(slow, HasSubstr("timed out"));
  EXPECT_THAT(slow, Not(HasSubstr("secret")));
}

// A redirect is a failure naming its status, whatever the method: nothing, a posted log-in
// least of all, reaches the address it names.
TEST(HttpDo, FollowsNoRedirect) {
  // Counts requests that arrive at the redirect's destination; atomic because the handler may run
  // on another thread than the test.
  std::atomic<int> reached = 0;
  orvo::testing::TestServer elsewhere([&](http::ResponseWriter& w, http::Request&) {
    ++reached;
    // A complete success envelope: if a redirect were followed, `httpDo` would return normally and
    // `Raised` would not see the status.
    w.Write(R"({"code": 200, "data": {"id": 7}})");
  });
  // Answers /<anything>/<status> with that status and a Location that points elsewhere.
  orvo::testing::TestServer origin([&](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Location", Sprintf("http://127.0.0.1:%d/api/um/login", elsewhere.port()));
    // The status is the last path segment: "/api/um/login/302" gives 302.
    w.WriteHeader(std::stoi(r.path.substr(r.path.rfind('/') + 1)));
  });
  std::string base = "127.0.0.1:" + std::to_string(origin.port());
  Values login{{"login", {"13800000001"}}, {"password", {"pw"}}, {"realm", {"orvo"}}};
  for (std::string status : {"301 Moved Permanently", "302 Found", "303 See Other",
                             "307 Temporary Redirect", "308 Permanent Redirect"}) {
    SCOPED_TRACE(status);
    // The first three characters are the code the origin is to answer with; the whole string is
    // the text expected back.
    std::string path = "/api/um/login/" + status.substr(0, 3);
    Json user;
    EXPECT_EQ(Raised([&] { httpDo("POST", base, path, login, &user); }), status);
    EXPECT_EQ(Raised([&] { httpDo("GET", base, path); }), status);
    // The lower level returns the 3xx as an ordinary response instead of raising it.
    ClientResponse response =
        SendRequest({.method = "POST", .url = "http://" + base + path, .body = EncodeForm(login)});
    EXPECT_EQ(StatusText(response), status);
  }
  // Checked after the loop, so it covers all 15 requests: three for each of five statuses.
  EXPECT_EQ(reached, 0);
}

// Reply bodies are read up to the reply limit; a longer one fails the call, naming the request
// without its query, and its reading stops there.
TEST(SendRequest, RefusesRepliesOverTheLimit) {
  // Answers with as many bytes as "n" asks for.
  orvo::testing::TestServer peer([](http::ResponseWriter& w, http::Request& r) {
    w.Write(std::string(std::stoull(r.Query().at("n").front()), 'x'));
  });
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const uint64_t kMiB = 1 << 20;  // comes in many pieces
  struct Case {
    uint64_t limit, size;
    bool taken;
  } cases[] = {
      {kMiB, kMiB, true},  {kMiB, kMiB + 1, false}, {kMiB, 8 * kMiB, false}, {1000, 1000, true},
      {1000, 1001, false}, {1000, 0, true},         {0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("limit %d, reply %d", c.limit, c.size));
    std::string url = Sprintf("%s/pull?n=%d&token=secret", base, c.size);
    if (c.taken) {
      EXPECT_EQ(SendRequest({.url = url, .reply_limit = c.limit}).body.size(), c.size);
    } else {
      EXPECT_EQ(Raised([&] { SendRequest({.url = url, .reply_limit = c.limit}); }),
                Sprintf("GET %s/pull: reply larger than %d bytes", base, c.limit));
    }
  }

  // The user-management client goes the same way.
  FakeUms ums;
  ums.Answer("/api/um/login", {200, R"({"code": 200, "data": {"id": 7, "name": ")" +
                                        std::string(2000, 'x') + R"("}})"});
  Json user;
  EXPECT_EQ(Raised([&] { httpDo("POST", ums.addr(), "/api/um/login", {}, &user, 1000); }),
            Sprintf("POST http://%s/api/um/login: reply larger than 1000 bytes", ums.addr()));
}

}  // namespace
}  // namespace orvo::httpc
