// The front end over real HTTP, through the request router as the service binds it.

#include "dashboard/frontend.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>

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
  HttpResult Fetch(const std::string& method, const std::string& path,
                   std::vector<std::string> headers = {}) const {
    return server.Fetch({method, path, std::move(headers)});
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
    // A redirect needs its exact Location and an empty body. Other answers are compared by prefix:
    // "text/plain" matches "text/plain; charset=utf-8", and an empty bodyHead accepts any body.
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
  // The clock is read on both sides of the request, so the stamp has to lie between the two
  // however slow the request is.
  int64_t before = std::time(nullptr);
  HttpResult res = s.Get("/");
  int64_t after = std::time(nullptr);
  // ASSERT rather than EXPECT here and on the prefix: the parsing below makes sense only if both
  // hold.
  ASSERT_EQ(res.status, 302);
  std::string location = res.header.Get("Location");
  ASSERT_EQ(location.rfind("/index.html?ts=", 0), 0u) << location;
  // 15 is the length of "/index.html?ts=", 11 for the path and 4 for "?ts=".
  int64_t ts = std::stoll(location.substr(15));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(Frontend, ServesTheBuiltInTree) {
  Served s("");
  // Scripts, styles and fonts are expected without a cookie; only the HTML rows depend on it. The
  // undeclared API path shows that what no endpoint claims ends in the front end's 404.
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

// The body as sent in `coding` ("" for none), decoded; "<undecodable>" when it is not.
std::string decoded(const std::string& coding, const std::string& body, size_t size) {
  std::string out(size + 1, '\0');
  if (coding == "") return body;
  if (coding == "gzip") {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "<undecodable>";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<undecodable>";
  }
  if (coding == "br") {
    size_t n = out.size();
    if (BrotliDecoderDecompress(body.size(), reinterpret_cast<const uint8_t*>(body.data()), &n,
                                reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      return "<undecodable>";
    }
    out.resize(n);
    return out;
  }
  return "<unknown coding " + coding + ">";
}

// Each Accept-Encoding gets the smallest copy it takes (brotli below gzip for a script), marked
// by Content-Encoding and an entity tag of its own, and it decodes to the file as it is; HEAD
// gives the same headers. A file that compression does not shrink is sent as it is, without
// Vary.
TEST(Frontend, SendsTheSmallestCopyTheClientTakes) {
  Served s("");
  const std::string script = "/js/jquery.min.js";
  HttpResult plain = s.Fetch("GET", script);
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(plain.body.rfind("/*! jQuery", 0), 0u);
  const std::string tag = plain.header.Get("ETag");
  ASSERT_TRUE(std::regex_match(tag, std::regex(R"("[0-9a-f]{16}")"))) << tag;
  const std::string hash = tag.substr(1, 16);

  struct CodingCase {
    const char* accept;  // nullptr: no Accept-Encoding
    std::string coding;  // expected Content-Encoding, "" for none
  };
  size_t gzipSize = 0, brSize = 0;
  for (const CodingCase& c : std::vector<CodingCase>{
           {nullptr, ""},
           {"identity", ""},
           {"gzip", "gzip"},
           {"x-gzip", "gzip"},
           {"br", "br"},
           {"gzip, deflate, br, zstd", "br"},
           {"GZIP;Q=0.5, Br;q=0.001", "br"},  // any q above 0 takes part; the smaller wins
           {"br;q=0, gzip", "gzip"},
           {"br;q=0.000, gzip;q=0.0", ""},
           {"gzip;q=0", ""},
           {"deflate", ""},
           {"*", "br"},
           {"*;q=0, gzip", "gzip"},
           {"identity;q=0, gzip;q=0", ""},  // nothing it takes: sent as it is
           {"br;q=2, gzip;q=x", ""},        // malformed weights are ignored
           {"br;q=1e0, gzip;q=0.5000", ""},
           {"br;q=0.001", "br"},
       }) {
    SCOPED_TRACE(c.accept ? c.accept : "(no Accept-Encoding)");
    std::vector<std::string> headers;
    if (c.accept) headers.push_back(std::string("Accept-Encoding: ") + c.accept);
    HttpResult get = s.Fetch("GET", script, headers);
    HttpResult head = s.Fetch("HEAD", script, headers);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header.Get("Content-Encoding"), c.coding);
    EXPECT_EQ(get.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(get.header.Get("ETag"),
              "\"" + hash + (c.coding.empty() ? "" : "-" + c.coding) + "\"");
    EXPECT_EQ(decoded(c.coding, get.body, plain.body.size()), plain.body);
    if (c.coding == "gzip") gzipSize = get.body.size();
    if (c.coding == "br") brSize = get.body.size();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    for (const char* name :
         {"Content-Type", "Content-Encoding", "ETag", "Vary", "Cache-Control", "Last-Modified"}) {
      EXPECT_EQ(head.header.Get(name), get.header.Get(name)) << name;
    }
    EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(get.body.size()));
  }
  EXPECT_LT(brSize, gzipSize);
  EXPECT_LT(gzipSize, plain.body.size() / 2);

  // Already compressed: the font stays as it is, whatever the client takes.
  HttpResult font =
      s.Fetch("GET", "/css/font/fonts/bootstrap-icons.woff2", {"Accept-Encoding: gzip, br"});
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.header.Get("Content-Encoding"), "");
  EXPECT_EQ(font.header.Get("Vary"), "");
  EXPECT_EQ(font.body.substr(0, 4), "wOF2");
}

// If-None-Match (weak comparison, lists, "*") decides before If-Modified-Since; a copy that is
// current gets 304 with the validators and no body.
TEST(Frontend, AnswersConditionalRequests) {
  Served s("");
  const std::string path = "/css/common.css";
  const std::vector<std::string> br = {"Accept-Encoding: br"};
  HttpResult first = s.Fetch("GET", path, br);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header.Get("ETag");
  const std::string modified = first.header.Get("Last-Modified");
  ASSERT_EQ(first.header.Get("Content-Encoding"), "br");
  ASSERT_NE(modified, "");
  // Each answer carries the same validators.
  HttpResult again = s.Fetch("GET", path, br);
  EXPECT_EQ(again.header.Get("ETag"), tag);
  EXPECT_EQ(again.header.Get("Last-Modified"), modified);

  std::time_t built = 0;
  {
    std::tm tm{};
    ASSERT_NE(strptime(modified.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << modified;
    built = timegm(&tm);
  }
  const std::string before = http::HttpDate(built - 1), after = http::HttpDate(built + 3600);
  const std::string gzipTag = tag.substr(0, tag.size() - 4) + "-gzip\"";  // "<hash>-br" as gzip
  struct ConditionalCase {
    std::vector<std::string> headers;
    long status;
  };
  for (const ConditionalCase& c : std::vector<ConditionalCase>{
           {{"If-None-Match: " + tag}, 304},
           {{"If-None-Match: W/" + tag}, 304},
           {{"If-None-Match: \"0123\", " + tag + ", \"4567\""}, 304},
           {{"If-None-Match: \"0123\"", "If-None-Match: " + tag}, 304},
           {{"If-None-Match: *"}, 304},
           {{"If-None-Match: \"0123\""}, 200},
           {{"If-None-Match: " + gzipTag}, 200},  // the gzip copy's tag: another representation
           {{"If-None-Match: " + tag.substr(1, tag.size() - 2)}, 200},  // unquoted: no tag
           {{"If-None-Match: \"0123\"", "If-Modified-Since: " + after}, 200},
           {{"If-Modified-Since: " + modified}, 304},
           {{"If-Modified-Since: " + after}, 304},
           {{"If-Modified-Since: " + before}, 200},
           {{"If-Modified-Since: yesterday"}, 200},
       }) {
    std::vector<std::string> headers = c.headers;
    SCOPED_TRACE(::testing::PrintToString(headers));
    headers.push_back(br.front());
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      HttpResult res = s.Fetch(method, path, headers);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.header.Get("ETag"), tag);
      EXPECT_EQ(res.header.Get("Last-Modified"), modified);
      EXPECT_EQ(res.header.Get("Vary"), "Accept-Encoding");
      EXPECT_EQ(res.header.Get("Cache-Control"), "no-cache");
      if (c.status == 304) {
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.header.Get("Content-Length"), "");
      } else if (std::string(method) == "GET") {
        EXPECT_EQ(res.body, first.body);
      }
    }
  }
  // A page's validators come after its log-in redirect.
  EXPECT_EQ(s.Fetch("GET", "/index.html", {"If-None-Match: *"}).status, 302);
}

// Every page and style sheet refers to the tree's other files by a URL carrying the file's
// hash; such a URL is cached for good, and so is nothing else: the pages, a file by its plain
// URL and a URL with a hash that is not the file's are checked on each use.
TEST(Frontend, CachesHashedUrlsForGood) {
  Served s("");
  const std::string forGood = "public, max-age=31536000, immutable";
  std::set<std::string> hashed;
  const std::regex reference(R"re((?:src="|href="|url\("?)([^"?)]+)\?v=([0-9a-f]{16})["\)])re");
  for (const char* page :
       {"login.html", "reg.html", "regcheck.html", "index.html", "network.html", "device.html",
        "info.html", "css/font/bootstrap-icons.min.css", "css/index.css"}) {
    SCOPED_TRACE(page);
    HttpResult res = s.Get(std::string("/") + page, true);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-cache");
    std::string dir = page;
    dir = dir.substr(0, dir.rfind('/') + 1);
    size_t found = 0;
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), reference);
         it != std::sregex_iterator(); ++it, ++found) {
      std::string url =
          "/" + std::filesystem::path(dir + (*it)[1].str()).lexically_normal().string();
      SCOPED_TRACE(url);
      HttpResult file = s.Fetch("GET", url + "?v=" + (*it)[2].str());
      EXPECT_EQ(file.status, 200);
      EXPECT_EQ(file.header.Get("Cache-Control"), forGood);
      EXPECT_EQ(file.header.Get("ETag"), "\"" + (*it)[2].str() + "\"");
      hashed.insert(url);
    }
    EXPECT_GT(found, 0u);
    // No reference to a file of the tree is left without its hash.
    EXPECT_EQ(res.body.find(".js\""), std::string::npos);
    EXPECT_EQ(res.body.find(".css\""), std::string::npos);
  }
  for (const char* url :
       {"/js/jquery.min.js", "/js/until.js", "/css/font/fonts/bootstrap-icons.woff2",
        "/img/banner.png", "/css/mescroll.min.css"}) {
    EXPECT_TRUE(hashed.count(url)) << url << " is never referred to by its hash";
  }
  for (const std::string& target :
       {std::string("/js/until.js"), std::string("/js/until.js?v=0123456789abcdef"),
        std::string("/js/until.js?v=")}) {
    SCOPED_TRACE(target);
    HttpResult res = s.Fetch("GET", target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-cache");
  }
  // Pages keep the addresses they are known by.
  HttpResult index = s.Get("/index.html", true);
  EXPECT_NE(index.body.find("href=\"./index.html\""), std::string::npos);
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

  // Files on disk change without a rebuild: checked on each use by their modification time.
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/www/img/logo.svg").c_str(), &st), 0);
  HttpResult logo = s.Fetch("GET", "/img/logo.svg?v=0123456789abcdef", {"Accept-Encoding: gzip"});
  EXPECT_EQ(logo.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(logo.header.Get("Last-Modified"), http::HttpDate(st.st_mtime));
  EXPECT_EQ(logo.header.Get("ETag"), "");
  EXPECT_EQ(logo.header.Get("Content-Encoding"), "");
  EXPECT_EQ(
      s.Fetch("GET", "/img/logo.svg", {"If-Modified-Since: " + http::HttpDate(st.st_mtime)}).status,
      304);
  EXPECT_EQ(
      s.Fetch("GET", "/img/logo.svg", {"If-Modified-Since: " + http::HttpDate(st.st_mtime - 1)})
          .status,
      200);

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
