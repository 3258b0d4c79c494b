#pragma once
// A stand-in for the user-management service (UMS), served by our own HTTP server on
// 127.0.0.1. It speaks the five requests orvo sends, in the service's envelope
// {"code", "data", "mesg"}:
//
//   GET  /api/um/realm?q=<realm>              [{"id", "name"}] of the known realm, or []
//   GET  /api/um/token/verify?t=<token>       the user of an issued token, else 401
//   POST /api/um/login   realm + login/password, or realm + mobile/otp: the user with a
//                        fresh token, else 401
//   POST /api/um/otp     realm, mobile, purpose: draws a six-digit one-time code
//   GET  /api/um/login/spec?realm=<realm>     the two log-in methods (password, sms)
//
// Tests configure accounts, issue tokens, read the codes that were "sent", make any path
// answer with a fixed HTTP status and body, and inspect every request received.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "server/server.h"

namespace orvo::testing {

struct UmsAccount {
  uint64_t id = 0;
  std::string login, name, password, mobile;
};

// A fixed answer for every request to one path.
struct UmsAnswer {
  int status = 200;
  std::string body;
};

// One request as the fake received it.
struct UmsRequest {
  std::string method, target, path, content_type;
  http::Values query, form;
};

class FakeUms {
 public:
  // Serves on 127.0.0.1:`port` (0: a free port) until destroyed; the realm "orvo" is known.
  explicit FakeUms(uint16_t port = 0);
  ~FakeUms();

  uint16_t port() const { return server_.port(); }
  // "127.0.0.1:<port>", the form operators write into `ums.addr`.
  std::string addr() const;

  void AddAccount(UmsAccount account);
  // The realms the service knows (replacing the known ones).
  void SetRealms(std::set<std::string> realms);
  // A token that /api/um/token/verify accepts for the account with `login`.
  std::string IssueToken(const std::string& login);
  // The last code sent to `mobile`, "" when none.
  std::string LastOtp(const std::string& mobile) const;
  // Called with the mobile number and the code whenever a code is "sent" (the demo prints it).
  void OnOtp(std::function<void(const std::string&, const std::string&)> sink);
  // From now on every request to `path` gets `answer`; `Clear` undoes all of them.
  void Answer(const std::string& path, UmsAnswer answer);
  void Clear();
  // Every request received so far, oldest first.
  std::vector<UmsRequest> Requests() const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;
  std::vector<UmsAccount> accounts_;           // guarded by mu_
  std::set<std::string> realms_{"orvo"};       // guarded by mu_
  std::map<std::string, std::string> tokens_;  // token -> login; guarded by mu_
  std::map<std::string, std::string> otps_;    // mobile -> code; guarded by mu_
  std::map<std::string, UmsAnswer> answers_;   // guarded by mu_
  std::vector<UmsRequest> requests_;           // guarded by mu_
  std::function<void(const std::string&, const std::string&)> sink_;  // guarded by mu_
  server::Server server_;
};

// Reads accounts from YAML: {accounts: [{id, login, name, password, mobile}, ...]}. Raises
// on malformed text, an account without id or login, and a login or mobile used twice.
std::vector<UmsAccount> ParseUmsAccounts(std::string_view yaml);

}  // namespace orvo::testing
