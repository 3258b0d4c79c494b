#include "users/ums.h"

#include "core/failure.h"
#include "httpc/http_do.h"

namespace orvo::users {

namespace {

using httpc::Member;

constexpr const char* kRealm = "orvo";

// Reads the member `key` of `j` into `out` when present and not null; a value of another
// type raises.
void read(const Json& j, std::string_view key, std::string& out) {
  const Json* v = Member(j, key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) Raisef("%s: expected a string, got %s", key, v->type_name());
  out = v->get<std::string>();
}

void read(const Json& j, std::string_view key, int64_t& out) {
  const Json* v = Member(j, key);
  if (!v || v->is_null()) return;
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
    Raisef("%s: expected an integer, got %s", key, v->dump());
  out = v->get<int64_t>();
}

void read(const Json& j, std::string_view key, bool& out) {
  const Json* v = Member(j, key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) Raisef("%s: expected a boolean, got %s", key, v->type_name());
  out = v->get<bool>();
}

template <class T>
void read(const Json& j, std::string_view key, std::vector<T>& out) {
  const Json* v = Member(j, key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) Raisef("%s: expected a list, got %s", key, v->type_name());
  out = v->get<std::vector<T>>();
}

void expectObject(const Json& j, std::string_view record) {
  if (!j.is_object()) Raisef("%s: expected an object, got %s", record, j.type_name());
}

// The reply for a refusal of the service. Only error codes are passed on to our client; any
// other code (0 for a body that is no envelope) means the service failed, and is raised as a
// failure so that the client never sees a refusal dressed as success.
[[noreturn]] void refuse(std::string_view what, int code, const std::string& mesg) {
  if (code >= 400 && code <= 599) throw endpoint::Reply(code).WithFinalMesg(mesg);
  Raisef("ums %s: unexpected reply code %d %q", what, code, mesg);
}

}  // namespace

void to_json(Json& j, const User& u) {
  j = Json{{"id", u.ID}, {"login", u.Login}, {"name", u.Name}, {"token", u.Token}};
}

void from_json(const Json& j, User& u) {
  expectObject(j, "user");
  if (const Json* id = Member(j, "id"); id && !id->is_null()) {
    if (!id->is_number_unsigned()) Raisef("id: expected an unsigned integer, got %s", id->dump());
    u.ID = id->get<uint64_t>();
  }
  read(j, "login", u.Login);
  read(j, "name", u.Name);
  read(j, "token", u.Token);
}

void to_json(Json& j, const Action& a) {
  j = Json{{"url", a.Url}};
  if (!a.Fields.empty()) j["fields"] = a.Fields;
  j["caption"] = a.Caption;
  if (!a.Icon.empty()) j["icon"] = a.Icon;
  if (a.CoolDown != 0) j["cooldown"] = a.CoolDown;
  if (!a.Mime.empty()) j["mime"] = a.Mime;
}

void from_json(const Json& j, Action& a) {
  expectObject(j, "action");
  read(j, "url", a.Url);
  read(j, "fields", a.Fields);
  read(j, "caption", a.Caption);
  read(j, "icon", a.Icon);
  read(j, "cooldown", a.CoolDown);
  read(j, "mime", a.Mime);
}

void to_json(Json& j, const Field& f) {
  j = Json{{"id", f.ID}};
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("icon", f.Icon);
  text("type", f.Type);
  text("label", f.Label);
  text("hint", f.Hint);
  text("value", f.Value);
  if (f.Act) j["action"] = *f.Act;
  text("regex", f.Regex);
  if (f.Opt) j["optional"] = true;
}

void from_json(const Json& j, Field& f) {
  expectObject(j, "field");
  read(j, "id", f.ID);
  read(j, "icon", f.Icon);
  read(j, "type", f.Type);
  read(j, "label", f.Label);
  read(j, "hint", f.Hint);
  read(j, "value", f.Value);
  if (const Json* act = Member(j, "action"); act && !act->is_null()) f.Act = act->get<Action>();
  read(j, "regex", f.Regex);
  read(j, "optional", f.Opt);
}

void to_json(Json& j, const Spec& s) { j = Json{{"id", s.ID}, {"type", s.Type}, {"args", s.Args}}; }

void from_json(const Json& j, Spec& s) {
  expectObject(j, "spec");
  read(j, "id", s.ID);
  read(j, "type", s.Type);
  read(j, "args", s.Args);
}

void to_json(Json& j, const Schema& s) {
  j = Json{{"id", s.ID}, {"mfa", s.Mfa}, {"fss", s.Fss}, {"auths", s.Auths}};
}

void from_json(const Json& j, Schema& s) {
  expectObject(j, "schema");
  read(j, "id", s.ID);
  read(j, "mfa", s.Mfa);
  read(j, "fss", s.Fss);
  read(j, "auths", s.Auths);
}

UMS::UMS(std::string addr, uint64_t reply_limit) : reply_limit_(reply_limit) {
  if (addr.ends_with('/')) addr.pop_back();
  if (addr.empty()) Raise("ums地址未配置");
  addr_ = std::move(addr);
  realm_ = kRealm;
  std::vector<Json> realms;
  auto [code, mesg] =
      httpc::httpDo("GET", addr_, "/api/um/realm", {{"q", {realm_}}}, &realms, reply_limit_);
  if (code != 200) {
    if (mesg.empty()) Raisef("ums realm lookup refused with code %d", code);
    Raise(mesg);
  }
  if (realms.empty()) Raise("ums未配置ORVO域");
}

TokenAnswer UMS::ValidateToken(const std::string& token) const {
  User user;
  auto [code, mesg] =
      httpc::httpDo("GET", addr_, "/api/um/token/verify", {{"t", {token}}}, &user, reply_limit_);
  TokenAnswer answer{code, std::move(mesg), std::nullopt};
  if (code == 200) answer.user = std::move(user);
  return answer;
}

User UMS::Login(http::Values form) const {
  // The realm is ours to name: a client's own "realm" field must not choose another one.
  form["realm"] = {realm_};
  User user;
  auto [code, mesg] = httpc::httpDo("POST", addr_, "/api/um/login", form, &user, reply_limit_);
  if (code != 200) refuse("login", code, mesg);
  if (user.ID == 0) throw endpoint::Reply(403).WithFinalMesg("ums认证失败");
  return user;
}

void UMS::SendOtp(const std::string& mobile, const std::string& purpose) const {
  auto [code, mesg] = httpc::httpDo(
      "POST", addr_, "/api/um/otp",
      {{"realm", {realm_}}, {"mobile", {mobile}}, {"purpose", {purpose}}}, {}, reply_limit_);
  if (code != 200) refuse("otp", code, mesg);
}

Schema UMS::LoginSpec() const {
  Schema schema;
  auto [code, mesg] = httpc::httpDo("GET", addr_, "/api/um/login/spec", {{"realm", {realm_}}},
                                    &schema, reply_limit_);
  if (code != 200) refuse("login spec", code, mesg);
  return schema;
}

}  // namespace orvo::users
