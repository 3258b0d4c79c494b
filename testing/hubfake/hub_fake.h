#pragma once
// Stand-ins for the device-management hub and the base stations' schedulers, each served by
// our own HTTP server on 127.0.0.1 and answering in the envelope {"code", "data", "mesg"}.
//
// FakeHub:
//   GET /api/login?class=A&user=&pass=     {"token", "expire"} for the configured account,
//                                           else code 401
//   GET /api/cfg/net?name=&t=&type=A        [{"scheduler": {"host", "http_port", "ident"}}]
//                                           for a known network and a valid token, else []
// FakeScheduler:
//   GET  /api/login?t=                      {"token", "expire"} for a valid hub token, else 401
//   GET  /api/telop/get_prop?t=&skavid=&page=&props=&timeout=
//        page station_sys_props / station_app_props: {"props": the asked names found}
//        props "apps info": {"props": {"apps info": [{"name", "ext_ver", "rom_ver"}]}}
//   GET  /api/telop/file?t=&skavid=&file=   {"exist": "y" or "n"}
//   POST /api/telop/reboot  t, skavid       data null
//
// Tokens last `token_life` from issue. Tests inspect every request received and can make
// the scheduler's command paths fail with an HTTP status.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "http/http.h"
#include "server/server.h"

namespace orvo::testing {

// One request as a fake received it.
struct HubRequest {
  std::string method, path;
  http::Values args;  // query, or the form of a POST
};

// The request log and the server that every fake shares.
class FakeService {
 public:
  FakeService();
  virtual ~FakeService() = default;
  uint16_t port() const { return server_.port(); }
  // "127.0.0.1:<port>".
  std::string addr() const;
  // Every request received so far, oldest first; `path` only those to that path.
  std::vector<HubRequest> Requests(const std::string& path = {}) const;

 protected:
  // Derived fakes start serving at the end of their constructor and stop at the start of
  // their destructor, so no request meets a half-built or half-destroyed fake.
  void start();
  void stop();
  virtual void serve(http::ResponseWriter& w, http::Request& r) = 0;
  // Records the request and returns its arguments; called with mu_ held.
  http::Values record(http::Request& r);
  mutable std::mutex mu_;

 private:
  std::vector<HubRequest> requests_;  // guarded by mu_
  server::Server server_;
};

class FakeHub : public FakeService {
 public:
  FakeHub(std::string user, std::string pass);
  ~FakeHub() override;
  // `network` is served by the scheduler at 127.0.0.1:`port` named `ident`.
  void AddNetwork(const std::string& network, uint16_t port, const std::string& ident);
  // How long tokens issued from now on are valid (negative: already expired).
  void SetTokenLife(std::chrono::milliseconds life);
  // Whether `token` was issued by this hub and is still valid.
  bool Valid(const std::string& token) const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r) override;
  std::string user_, pass_;
  std::map<std::string, std::tuple<uint16_t, std::string>> networks_;  // guarded by mu_
  std::map<std::string, int64_t> tokens_;                              // guarded by mu_
  std::chrono::milliseconds life_{std::chrono::hours(1)};              // guarded by mu_
};

struct FakeApp {
  std::string name, ext_ver, rom_ver;
};

class FakeScheduler : public FakeService {
 public:
  explicit FakeScheduler(const FakeHub& hub);
  ~FakeScheduler() override;
  void SetProps(std::map<std::string, std::string> props);
  void SetApps(std::vector<FakeApp> apps);
  void SetFiles(std::set<std::string> files);
  // From now on the command paths (/api/telop/...) answer with HTTP `status` (0: normally).
  void FailCommands(int status);

 private:
  void serve(http::ResponseWriter& w, http::Request& r) override;
  const FakeHub& hub_;
  std::map<std::string, std::string> props_;  // guarded by mu_
  std::vector<FakeApp> apps_;                 // guarded by mu_
  std::set<std::string> files_;               // guarded by mu_
  std::set<std::string> tokens_;              // guarded by mu_
  int fail_ = 0;                              // guarded by mu_
};

}  // namespace orvo::testing
