// Log-in through a reverse proxy on a port of its own. A private nginx (own prefix, config and
// logs in a temporary folder; never the system service) listens on two free loopback ports in
// front of the orvo binary: one passes Host on whole and forwards the browser's address, as
// the README shows; the other leaves Host to nginx (the upstream's address) and names the
// browser's address only in X-Forwarded-Host and X-Forwarded-Proto. e2e/proxy/login.mjs logs
// in through each with the log-in page in headless Chromium and opens the overview.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/format.h"
#include "testing/db/test_database.h"
#include "testing/http/test_http.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/token_seed.h"
#include "testing/ums/fake_ums.h"

namespace {

using namespace std::chrono_literals;
using namespace orvo;
using orvo::testing::OrvoBinary;
using orvo::testing::Process;
using orvo::testing::TempDir;
using orvo::testing::TestDatabase;

// Whether 127.0.0.1:`port` answers `path` with `status`.
bool answers(int port, const std::string& path, long status) {
  try {
    return orvo::testing::Fetch(static_cast<uint16_t>(port), {"GET", path}).status == status;
  } catch (const std::exception&) {
    return false;
  }
}

// One server block of the proxy: `port` in front of orvo on `upstream`, with `headers`.
std::string serverBlock(int port, int upstream, const std::string& headers) {
  return Sprintf(
      "  server {\n"
      "    listen 127.0.0.1:%d;\n"
      "    location / {\n"
      "      proxy_pass http://127.0.0.1:%d;\n"
      "%s"
      "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "    }\n"
      "  }\n",
      port, upstream, headers);
}

TEST(Proxy, LogInThroughNginxOnItsOwnPort) {
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nginx"))
      << "nginx is missing (scripts/setup installs it)";
  TestDatabase db;
  const std::string password = "proxy-e2e-pass";
  orvo::testing::FakeUms ums;
  ums.AddAccount({1, "ranger", "护林员", password, "13800000001"});

  TempDir dir;
  const int port = orvo::testing::FreePort();
  const std::string conf = dir.Write(
      "orvo.yaml", Sprintf("port: %d\ntoken_seed: %s\nums: {addr: '%s'}\n"
                           "database:\n  main: %s\nserver: {db: main, http: true}\n",
                           port, orvo::testing::RandomTokenSeed(), ums.addr(), db.Yaml()));
  Process orvo({OrvoBinary(), "-conf", conf});
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] { return answers(port, "/login.html", 200) || !orvo.Running(); }, 60s,
      "orvo to serve the log-in page"));
  ASSERT_TRUE(orvo.Running()) << orvo.Err();

  // The proxy's two ports: the README's settings, and Host left to nginx with the browser's
  // address forwarded.
  const int documented = orvo::testing::FreePort(), forwarded = orvo::testing::FreePort();
  std::filesystem::create_directories(dir.path() + "/logs");
  const std::string nginx_conf =
      dir.Write("nginx.conf",
                Sprintf("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                        "error_log %s/logs/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                        "  access_log %s/logs/access.log;\n  proxy_buffering off;\n"
                        "  client_body_buffer_size 1m;\n  client_body_temp_path %s/body;\n"
                        "  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n"
                        "  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n%s%s}\n",
                        dir.path(), dir.path(), dir.path(), dir.path(), dir.path(), dir.path(),
                        dir.path(), dir.path(),
                        serverBlock(documented, port,
                                    "      proxy_set_header Host $http_host;\n"
                                    "      proxy_set_header X-Forwarded-Host $http_host;\n"
                                    "      proxy_set_header X-Forwarded-Proto $scheme;\n"),
                        serverBlock(forwarded, port,
                                    "      proxy_set_header X-Forwarded-Host $http_host;\n"
                                    "      proxy_set_header X-Forwarded-Proto $scheme;\n")));
  Process nginx({"/usr/sbin/nginx", "-p", dir.path(), "-c", nginx_conf, "-e",
                 dir.path() + "/logs/error.log"});
  ASSERT_TRUE(orvo::testing::Eventually(
      [&] {
        return (answers(documented, "/login.html", 200) &&
                answers(forwarded, "/login.html", 200)) ||
               !nginx.Running();
      },
      30s, "nginx to pass the log-in page on from both ports"));
  ASSERT_TRUE(nginx.Running()) << nginx.Err();

  auto run = orvo::testing::RunBrowser(
      "e2e/proxy/login.mjs",
      {{"ORVO_PROXIES", Sprintf(R"([{"name":"Host $http_host","url":"http://127.0.0.1:%d"},)"
                                R"({"name":"X-Forwarded-Host only","url":"http://127.0.0.1:%d"}])",
                                documented, forwarded)},
       {"ORVO_USER", "ranger"},
       {"ORVO_PASS", password}},
      180s, ORVO_SHOTS_DIR);
  EXPECT_EQ(run.status, 0) << "the browser test failed (output above)\norvo:\n" << orvo.Err();
  EXPECT_TRUE(orvo.Running()) << orvo.Err();
  EXPECT_TRUE(nginx.Running()) << nginx.Err();
}

}  // namespace
