/*
 * Checks the origin decisions of endpoints at two levels. The first tests build http::Request
 * values by hand and call the deciding functions directly; the CorsHttpTest fixture sends requests
 * through a test server and reads the status, headers, body and log. The tests are mostly tables:
 * a row holds a peer or header lines with the expected verdict, and a loop turns it into a request
 * and prints it when the verdict differs. Neighbouring rows often differ in one detail, so a row
 * is best read against the ones beside it.
 */
#include "endpoint/security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpoint/api.h"
#include "testing/endpoint/endpoint_server.h"

namespace orvo::endpoint {
namespace {

http::Request from(std::string peer, std::vector<std::string> forwarded = {}) {
  http::Request r;
  r.remote_addr = std::move(peer);
  for (auto& f : forwarded) r.header.Add("X-Forwarded-For", f);
  return r;
}

TEST(TrustTest, PeerAndForwardedAddresses) {
  NetRange cidr({ParseCidr("10.0.0.0/8"), ParseCidr("2001:db8::/32")});
  struct Case {
    http::Request r;
    bool use_xff, trusted;
  };
  const Case cases[] = {
      {from("10.1.2.3:5000"), true, true},
      {from("192.0.2.1:5000"), true, false},
      {from("192.0.2.1:5000", {"127.0.0.1"}), true, false},
      {from("127.0.0.1:5000", {"10.1.2.3"}), true, true},
      {from("127.0.0.1:5000", {"127.0.0.1, 198.51.100.4"}), true, false},
      {from("127.0.0.1:5000", {"10.1.2.3", "198.51.100.4"}), true, false},
      {from("127.0.0.1:5000", {"127.0.0.1, 198.51.100.4"}), false, true},
      {from("127.0.0.1:5000", {"10.1.2.3,"}), true, false},
      {from("127.0.0.1:5000", {"not-an-ip"}), true, false},
      // A header that is present but blank fails: a proxy never sends one.
      {from("127.0.0.1:5000", {""}), true, false},
      {from("127.0.0.1:5000", {" ", ""}), true, false},
      {from("127.0.0.1:5000", {""}), false, true},
      // A proxy that appends its own line: every line and every entry is judged, and a
      // blank or malformed entry fails the request.
      {from("127.0.0.1:5000", {"", "198.51.100.4"}), true, false},
      {from("127.0.0.1:5000", {"", "10.1.2.3"}), true, false},
      {from("127.0.0.1:5000", {"10.1.2.3", ""}), true, false},
      {from("127.0.0.1:5000", {"10.1.2.3,,10.1.2.4"}), true, false},
      {from("127.0.0.1:5000", {",198.51.100.4"}), true, false},
      {from("127.0.0.1:5000", {"  10.1.2.3 ,\t10.1.2.4  "}), true, true},
      {from("127.0.0.1:5000", {"2001:db8::1, ::1"}), true, true},
      {from("127.0.0.1:5000", {"2001:db9::1"}), true, false},
      {from("127.0.0.1:5000", {"[2001:db8::1]"}), true, false},
      {from("127.0.0.1:5000", {"10.1.2.3:4711"}), true, false},
      {from("127.0.0.1:5000", {"10.1.2.3", "10.1.2.4", "10.1.2.5", "10.1.2.6", "127.0.0.1"}), true,
       true},
      {from("127.0.0.1:5000", {"10.1.2.3", "10.1.2.4", "10.1.2.5", "10.1.2.6", "198.51.100.4"}),
       true, false},
      {from("127.0.0.1:5000"), true, true},
      {from("[::1]:5000"), true, true},
      {from("[2001:db8::7]:5000"), true, true},
      {from("[::ffff:10.9.9.9]:5000"), true, true},
      {from("10.1.2.3"), true, false},  // no port: the peer cannot be split
      {from("garbage:1"), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTrustedRequest(cidr, c.r, c.use_xff), c.trusted)
        << c.r.remote_addr << " " << c.r.header.Get("X-Forwarded-For");
  }
  // An empty set trusts only loopback peers.
  EXPECT_TRUE(IsTrustedRequest(NetRange(), from("127.8.9.10:1"), true));
  EXPECT_FALSE(IsTrustedRequest(NetRange(), from("10.1.2.3:1"), true));
}

TEST(TrustTest, TlsFromConnectionOrProxyHeaders) {
  struct Case {
    std::vector<std::string> headers;  // "Name: value"
    bool proxy, tls;
  };
  // The values must match letter for letter, so "HTTPS" and "On" fail. In the third row
  // X-Forwarded-Proto says http and settles the matter, so Front-End-Https is not consulted even
  // though it says "on".
  const Case cases[] = {
      {{"X-Forwarded-Proto: https"}, true, true},
      {{"X-Forwarded-Proto: HTTPS"}, true, false},
      {{"X-Forwarded-Proto: http", "Front-End-Https: on"}, true, false},
      {{"X-Forwarded-Scheme: https"}, true, true},
      {{"Front-End-Https: on"}, true, true},
      {{"Front-End-Https: On"}, true, false},
      {{"X-Forwarded-Proto: https"}, false, false},
      {{}, true, false},
  };
  for (const Case& c : cases) {
    http::Request r;
    // The name ends at the first colon and + 2 skips that colon and one blank. A row must
    // therefore be written with exactly one blank after the colon; text ending at the colon itself
    // would make substr throw.
    for (const auto& h : c.headers)
      r.header.Add(h.substr(0, h.find(':')), h.substr(h.find(':') + 2));
    EXPECT_EQ(IsTLS(r, c.proxy), c.tls) << ::testing::PrintToString(c.headers);
  }
  // The connection's own flag is enough, even with proxy headers switched off.
  http::Request direct;
  direct.tls = true;
  EXPECT_TRUE(IsTLS(direct, false));
}

TEST(CorsTest, SameOriginAdmitsListedDomainsAndTheirSubdomains) {
  // The blanks and capitals around the first name must not stop it from matching. The empty entry
  // must not become a suffix that fits every host, which the example.org row would reveal.
  CorsPolicy policy = SameOrigin({" Example.COM ", "", "orvo.cn"});
  // "badexample.com" ends in a listed name but not at a label boundary, and "example.com.evil.net"
  // only begins with one. The user part and the path are set aside before the host is compared,
  // while a missing scheme or a port that is not a number makes the origin unreadable and so
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},
      {"http://app.Example.com:8443", true},
      {"https://a.b.orvo.cn", true},
      {"https://user@example.com/path", true},
      {"https://badexample.com", false},
      {"https://example.com.evil.net", false},
      {"https://example.org", false},
      {"example.com", false},
      {"null", false},
      {"https://example.com:abc", false},
  };
  for (const auto& [origin, allowed] : cases) {
    http::Request r;
    r.method = "GET";
    r.header.Add("Origin", origin);
    http::ResponseWriter w;
    policy(w, r);
    // An admitted origin must come back exactly as sent, with its capitals and port, because
    // browsers compare the header with their own origin text.
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), allowed ? origin : "") << origin;
    // For a GET the policy adds headers at most; status 0 shows that it has not answered in the
    // handler's place.
    EXPECT_EQ(w.status(), 0);
  }
}

TEST(CrossSiteTest, WritesFromOtherSitesAreRecognised) {
  CorsPolicy cors = SameOrigin({"orvo.cn"});
  struct Case {
    std::string method;
    std::vector<std::string> headers;  // "Name: value"
    bool cross;
  };
  const Case cases[] = {
      {"POST", {}, false},  // peers, scripts, curl
      {"POST", {"Host: dash.example.org", "Origin: https://dash.example.org"}, false},
      {"POST", {"Host: dash.example.org:8080", "Origin: http://Dash.Example.org:8080"}, false},
      {"POST", {"Host: dash.example.org:443", "Origin: https://dash.example.org"}, false},
      {"POST", {"Host: dash.example.org", "Origin: https://dash.example.org:8443"}, true},
      {"POST", {"Host: dash.example.org", "Origin: https://evil.example"}, true},
      {"POST", {"Host: dash.example.org", "Origin: null"}, true},
      {"POST", {"Host: dash.example.org", "Origin: https://app.orvo.cn"}, false},
      {"POST", {"Host: dash.example.org", "Sec-Fetch-Site: cross-site"}, true},
      {"POST", {"Host: dash.example.org", "Sec-Fetch-Site: same-origin"}, false},
      {"POST",
       {"Host: dash.example.org", "Origin: https://dash.example.org", "Sec-Fetch-Site: cross-site"},
       false},
      {"PUT", {"Host: dash.example.org", "Origin: https://evil.example"}, true},
      {"GET", {"Host: dash.example.org", "Origin: https://evil.example"}, false},
      {"OPTIONS", {"Host: dash.example.org", "Origin: https://evil.example"}, false},
      {"HEAD", {"Sec-Fetch-Site: cross-site"}, false},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = c.method;
    for (const auto& h : c.headers)
      r.header.Add(h.substr(0, h.find(':')), h.substr(h.find(':') + 2));
    EXPECT_EQ(IsCrossSiteWrite(r, cors, NetRange()), c.cross)
        << c.method << " " << ::testing::PrintToString(c.headers);
  }
  // Without a policy, only the service's own origin is admitted.
  http::Request r;
  r.method = "POST";
  r.header.Add("Host", "h");
  r.header.Add("Origin", "https://app.orvo.cn");
  // The same origin passes in the table, where the policy lists orvo.cn. A default-constructed
  // policy holds an empty std::function, so Admits must test it before the call or this line would
  // throw.
  EXPECT_TRUE(IsCrossSiteWrite(r, CorsPolicy(), NetRange()));
}

// Behind a proxy the browser's Origin names the proxy's address, which the request's Host
// keeps only when the proxy passes it on whole; a trusted proxy may name it in
// X-Forwarded-Host (and X-Forwarded-Proto) instead. Nobody else can.
TEST(CrossSiteTest, TrustedProxiesNameTheAddressTheBrowserUsed) {
  const NetRange proxies({ParseCidr("10.0.0.0/8")});
  struct Case {
    std::string peer;
    std::vector<std::string> headers;  // "Name: value"
    bool cross;
  };
  const std::string origin = "Origin: http://127.0.0.1:8081";
  // Host "u" matches no Origin here, so those rows rest on the forwarded names alone. With https
  // forwarded, "dash.example.org" and "dash.example.org:443" are the same address; with http
  // forwarded, the https page is foreign because the schemes differ. Where an unusable
  // X-Forwarded-Host is expected to be ignored, Host lacks port 8081, so believing the value by
  // mistake would flip the verdict. The last row is the reverse: Host alone is right and must
  // still count.
  const Case cases[] = {
      // A proxy that drops the port from Host and says nothing more: nothing tells the page's
      // port from another's.
      {"127.0.0.1:40000", {"Host: 127.0.0.1", origin}, true},
      {"127.0.0.1:40000", {"Host: 127.0.0.1:8081", origin}, false},
      {"127.0.0.1:40000", {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", origin}, false},
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1:3240", "X-Forwarded-Host: 127.0.0.1:8081", origin},
       false},
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Proto: http", origin},
       false},
      {"[::1]:40000",
       {"Host: [::1]", "X-Forwarded-Host: [::1]:8081", "Origin: http://[::1]:8081"},
       false},
      {"10.1.2.3:40000",
       {"Host: 10.1.2.3:3240", "X-Forwarded-Host: 127.0.0.1:8081", origin},
       false},
      // The scheme, where the proxy names it, and the port, a missing one being the default of
      // the scheme.
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Proto: https", origin},
       true},
      {"127.0.0.1:40000",
       {"Host: u", "X-Forwarded-Host: Dash.Example.org", "X-Forwarded-Proto: https",
        "Origin: https://dash.example.org"},
       false},
      {"127.0.0.1:40000",
       {"Host: u", "X-Forwarded-Host: dash.example.org:443", "X-Forwarded-Proto: https",
        "Origin: https://dash.example.org"},
       false},
      {"127.0.0.1:40000",
       {"Host: u", "X-Forwarded-Host: dash.example.org", "X-Forwarded-Proto: http",
        "Origin: https://dash.example.org"},
       true},
      {"127.0.0.1:40000",
       {"Host: u", "X-Forwarded-Host: dash.example.org", "Origin: https://dash.example.org:8443"},
       true},
      {"127.0.0.1:40000",
       {"Host: u", "X-Forwarded-Host: dash.example.org", "Origin: http://dash.example.org:80"},
       false},
      // A cross-site page stays cross-site whatever the proxy says.
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1:8081", "X-Forwarded-Host: 127.0.0.1:8081", "Origin: https://evil.example"},
       true},
      // Only trusted peers are believed, and only when they name one well-formed address.
      {"192.0.2.1:40000", {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", origin}, true},
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081, 127.0.0.1", origin},
       true},
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Host: 127.0.0.1:8081",
        origin},
       true},
      {"127.0.0.1:40000", {"Host: 127.0.0.1", "X-Forwarded-Host: ", origin}, true},
      {"127.0.0.1:40000", {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:99999", origin}, true},
      {"127.0.0.1:40000", {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081/x", origin}, true},
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Proto: HTTP", origin},
       true},
      {"127.0.0.1:40000",
       {"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Proto: ", origin},
       true},
      // A forwarded header that names nothing takes nothing from Host.
      {"127.0.0.1:40000", {"Host: 127.0.0.1:8081", "X-Forwarded-Host: a, b", origin}, false},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = "POST";
    r.remote_addr = c.peer;
    // Only the first colon splits the text, so ports in the value survive. Trimming turns
    // "X-Forwarded-Host: " into a header that is present but empty, which must name nothing.
    for (const auto& h : c.headers)
      r.header.Add(h.substr(0, h.find(':')),
                   std::string(http::TrimSpace(h.substr(h.find(':') + 1))));
    EXPECT_EQ(IsCrossSiteWrite(r, CorsPolicy(), proxies), c.cross)
        << c.peer << " " << ::testing::PrintToString(c.headers);
  }
  http::Request r;
  r.method = "POST";
  r.remote_addr = "10.1.2.3:40000";
  r.header.Add("Host", "10.1.2.3:3240");
  r.header.Add("X-Forwarded-Host", "127.0.0.1:8081");
  r.header.Add("Origin", "http://127.0.0.1:8081");
  EXPECT_TRUE(IsCrossSiteWrite(r, CorsPolicy(), NetRange()))
      << "a peer outside the trusted networks";
}

TEST(ClientHostTest, PeerOrTheAddressALocalProxyAppended) {
  const std::pair<http::Request, std::string> cases[] = {
      {from("192.0.2.1:5000"), "192.0.2.1"},
      {from("192.0.2.1:5000", {"10.9.9.9"}), "192.0.2.1"},  // not a proxy of ours
      {from("[2001:db8::7]:5000"), "2001:db8::7"},
      {from("127.0.0.1:5000"), "127.0.0.1"},
      {from("127.0.0.1:5000", {"203.0.113.9, 198.51.100.4"}), "198.51.100.4"},
      {from("127.0.0.1:5000", {"203.0.113.9", "198.51.100.4 "}), "198.51.100.4"},
      {from("127.0.0.1:5000", {"203.0.113.9", ""}), "203.0.113.9"},
      {from("[::1]:5000", {"garbage"}), "::1"},
  };
  for (const auto& [r, client] : cases)
    EXPECT_EQ(ClientHost(r), client) << r.remote_addr << " " << r.header.Get("X-Forwarded-For");
}

// Puts policies, the cross-site check and cookies behind real HTTP requests. The GET endpoints
// differ only in their policy, and /write exists for requests that may change state. GoogleTest
// builds a new fixture for each test, so registrations do not carry over.
class CorsHttpTest : public ::testing::Test {
 protected:
  CorsHttpTest() {
    auto add = [&](std::string pattern, CorsPolicy policy) {
      auto a = New(std::move(pattern));
      a->Handle(Handler("GET").Actions({[](Args&, http::ResponseWriter& w, http::Request& r) {
        // The value holds a blank, which forces quotes, and a semicolon, which would end the value
        // and must be dropped: the header is expected to carry "token valuex".
        SetCookie(w, r, "t", "token value;x");
        return ActionResult(Reply::OK("ok"));
      }}));
      a->Cors(std::move(policy));
      Register(a, {&server_.router()});
    };
    add("/same", SameOrigin({"example.com"}));
    add("/all", AllowAll());
    auto write = New("/write");
    // This action answers 200 to whatever reaches it, so a 403 from /write must come from a check
    // made ahead of it.
    write->Handle(Handler("POST").Actions({[](Args&, http::ResponseWriter&, http::Request&) {
      return ActionResult(Reply::OK("ok"));
    }}));
    write->Cors(SameOrigin({"orvo.cn"}));
    Register(write, {&server_.router()});
  }
  testing::EndpointServer server_;
};

TEST_F(CorsHttpTest, PreflightAndPlainRequests) {
  // The reply names one origin, port included, since browsers refuse "*" together with
  // credentials. Vary: Origin keeps a cache from giving this reply to a page of another origin.
  testing::HttpResult r =
      server_.Fetch({"OPTIONS", "/same", {"Origin: https://app.example.com:8080"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "https://app.example.com:8080");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"),
            "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(r.header.Get("Vary"), "Origin");
  EXPECT_EQ(r.body, "");

  // A refused origin is not answered by the policy: the request goes on and ends with 200, without
  // CORS headers, and the browser then blocks the real request by itself.
  r = server_.Fetch({"OPTIONS", "/same", {"Origin: https://other.org"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.header.Has("Vary"));

  r = server_.Get("/same", {"Origin: https://example.com"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "https://example.com");

  r = server_.Fetch({"OPTIONS", "/all", {"Origin: http://anything.test"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-CSRF-Token");
  // Even the policy that admits everyone adds nothing here, because there is no Origin to send
  // back.
  r = server_.Get("/all");
  EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin"));
}

// Writes through a proxy on this machine (the test client connects from loopback): the
// browser's page is the proxy's address, which the proxy passes on in Host or forwards.
TEST_F(CorsHttpTest, WritesThroughAProxyOnThisMachine) {
  const std::string page = "Origin: http://127.0.0.1:8081";
  // The requests arrive from loopback, so their forwarded headers count without any configured
  // proxy. "evil.example:8081" has the right port but the wrong host, and the last row passes
  // through the endpoint's policy although the addresses differ.
  const std::pair<std::vector<std::string>, long> cases[] = {
      {{"Host: 127.0.0.1", page}, 403},  // the port dropped, nothing forwarded
      {{"Host: 127.0.0.1:8081", page}, 200},
      {{"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Proto: http", page},
       200},
      {{"Host: 127.0.0.1:3240", "X-Forwarded-Host: 127.0.0.1:8081", page}, 200},
      {{"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "X-Forwarded-Proto: https", page},
       403},
      {{"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081, 127.0.0.1:8082", page}, 403},
      {{"Host: 127.0.0.1:8081", "X-Forwarded-Host: 127.0.0.1:8081",
        "Origin: http://evil.example:8081"},
       403},
      {{"Host: 127.0.0.1", "X-Forwarded-Host: 127.0.0.1:8081", "Origin: https://app.orvo.cn"}, 200},
  };
  // Stderr is captured for one request at a time so that the log belongs to its row. GoogleTest
  // allows a single capture at once, so each must be collected before the next begins.
  for (const auto& [headers, status] : cases) {
    ::testing::internal::CaptureStderr();
    testing::HttpResult r = server_.Fetch({"POST", "/write", headers});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, status) << ::testing::PrintToString(headers) << "\n" << log;
    if (status == 403) {
      EXPECT_EQ(r.body, "Forbidden: cross-site request\n");
      EXPECT_THAT(log, ::testing::HasSubstr("refused cross-site POST /write"));
    }
  }
}

TEST_F(CorsHttpTest, CookieIsSecureOnlyBehindAnHttpsProxy) {
  // Whole header values are compared, so the order of the attributes and the quotes count too.
  // Only the exact value "https" brings Secure.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "t=\"token valuex\"; Path=/; HttpOnly; SameSite=Lax"},
      {{"X-Forwarded-Proto: https"}, "t=\"token valuex\"; Path=/; HttpOnly; Secure; SameSite=Lax"},
      {{"X-Forwarded-Proto: HTTPS"}, "t=\"token valuex\"; Path=/; HttpOnly; SameSite=Lax"},
  };
  for (const auto& [headers, cookie] : cases)
    EXPECT_EQ(server_.Get("/all", headers).header.Get("Set-Cookie"), cookie);

  // 1700000000 seconds after the epoch is the date expected below, written in GMT as HTTP
  // requires. Clearing same_site leaves that attribute out, and a value without blanks stays
  // unquoted.
  Cookie c;
  c.name = "t";
  c.value = "v";
  c.expires = std::chrono::system_clock::from_time_t(1700000000);
  c.max_age = 60;
  c.same_site.clear();
  EXPECT_EQ(c.String(), "t=v; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=60; HttpOnly");
  // A blank in the value is cured by quotes, but a name cannot be quoted, so the whole text comes
  // out empty.
  c.name = "bad name";
  EXPECT_EQ(c.String(), "");
}

}  // namespace
}  // namespace orvo::endpoint
