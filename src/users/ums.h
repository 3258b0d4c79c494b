#pragma once
// The client of the user-management service (UMS), which owns user accounts, passwords and
// SMS one-time codes. It checks at start-up that the service knows this system's realm,
// validates UMS tokens for the request guard, and backs the open log-in endpoints.
//
// The records below are read from the service's replies (keys matched without regard to
// letter case, unknown keys ignored, a value of the wrong type refused) and written back to
// our clients with their keys in the order listed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/reply.h"
#include "http/http.h"
#include "httpc/http_do.h"

namespace orvo::users {

using endpoint::Json;

// A UMS user, as returned by a log-in or a token check. The request guard stores it under
// "_user" in the request context when a UMS token let the request in.
struct User {
  uint64_t ID = 0;
  std::string Login;
  std::string Name;
  std::string Token;  // the UMS token
};

// A button attached to a log-in field (such as "send me a code").
struct Action {
  std::string Url;
  std::vector<std::string> Fields;  // omitted when empty
  std::string Caption;
  std::string Icon;      // omitted when empty
  int64_t CoolDown = 0;  // omitted when 0
  std::string Mime;      // omitted when empty
};

// One input of a log-in method; every key but "id" is omitted when empty.
struct Field {
  std::string ID;
  std::string Icon;
  std::string Type;
  std::string Label;
  std::string Hint;
  std::string Value;
  std::optional<Action> Act;  // key "action"
  std::string Regex;
  bool Opt = false;  // key "optional"
};

// One log-in method.
struct Spec {
  int64_t ID = 0;
  std::string Type;
  std::vector<Field> Args;
};

// The log-in methods the service offers for this system's realm.
struct Schema {
  int64_t ID = 0;
  int64_t Mfa = 0;
  int64_t Fss = 0;
  std::vector<Spec> Auths;
};

void to_json(Json& j, const User& u);    // id, login, name, token
void from_json(const Json& j, User& u);  // raises when "id" is not an unsigned integer
void to_json(Json& j, const Action& a);  // url, fields, caption, icon, cooldown, mime
void from_json(const Json& j, Action& a);
void to_json(Json& j,
             const Field& f);  // id, icon, type, label, hint, value, action, regex, optional
void from_json(const Json& j, Field& f);
void to_json(Json& j, const Spec& s);  // id, type, args
void from_json(const Json& j, Spec& s);
void to_json(Json& j, const Schema& s);  // id, mfa, fss, auths
void from_json(const Json& j, Schema& s);

// The answer to a token check: the service's code and message, and the user when the code
// is 200.
struct TokenAnswer {
  int code = 0;
  std::string mesg;
  std::optional<User> user;
};

class UMS {
 public:
  // A client without an address, whose calls fail.
  UMS() = default;

  // Takes the service's address (one trailing "/" removed) and checks that the service
  // knows the realm "orvo"; no reply of the service may be larger than `reply_limit` bytes. Raises
  // "ums地址未配置" for an empty address, the service's message when it refuses the lookup,
  // "ums未配置ORVO域" when it does not know the realm, and whatever failure reaching it raises.
  explicit UMS(std::string addr, uint64_t reply_limit = httpc::kReplyLimit);

  const std::string& Addr() const { return addr_; }

  // Asks the service about a UMS token (sent as "t"; the realm is not sent).
  TokenAnswer ValidateToken(const std::string& token) const;

  // Logs in with `form` (whatever fields the chosen log-in method has) in the realm "orvo".
  // A refusal raises the service's code and message as a `Reply`; a user without id raises
  // 403 "ums认证失败".
  User Login(http::Values form) const;

  // Has the service send an SMS code to `mobile` for `purpose`; a refusal raises the
  // service's code and message as a `Reply`.
  void SendOtp(const std::string& mobile, const std::string& purpose) const;

  // The log-in methods of the realm "orvo"; a refusal raises the service's code and message
  // as a `Reply`.
  Schema LoginSpec() const;

 private:
  std::string addr_;
  std::string realm_;
  uint64_t reply_limit_ = httpc::kReplyLimit;
};

}  // namespace orvo::users
