/*
 * Answers HTTP requests out of state that the tests set through the public methods. Each request
 * enters serve, which records it, lets a configured fixed answer win, and otherwise routes by
 * path. An issued token leads to a login and from there to an account, while a sent code is kept
 * by mobile number. The handler and the test's own calls share this state, so both take mu_.
 * ParseUmsAccounts stands apart: it only turns YAML into accounts that a caller then adds.
 */
#include "testing/ums/fake_ums.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/failure.h"
#include "testing/fakereply/fake_reply.h"

namespace orvo::testing {

namespace {

using Json = nlohmann::ordered_json;

Json userJson(const UmsAccount& a, const std::string& token) {
  return Json{{"id", a.id}, {"login", a.login}, {"name", a.name}, {"token", token}};
}

// The generator is seeded once and shared by all callers, and mu guards it because a standard
// engine must not be used by two threads at once. The result is text so that leading zeros
// survive: the draws 20, 17 and 5 give "075".
std::string randomDigits(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::string out;
  for (size_t i = 0; i < n; i++) out += static_cast<char>('0' + rng() % 10);
  return out;
}

const Json& loginSchema() {
  static const Json schema = Json::parse(R"({
    "id": 1, "mfa": 0, "fss": 0,
    "auths": [
      {"id": 1, "type": "password", "args": [
        {"id": "login", "icon": "person", "type": "text", "label": "用户名", "hint": "请输入用户名"},
        {"id": "password", "icon": "lock", "type": "password", "label": "密码", "hint": "请输入密码"}
      ]},
      {"id": 2, "type": "sms", "args": [
        {"id": "mobile", "icon": "phone", "type": "tel", "label": "手机号", "hint": "请输入手机号",
         "regex": "^1[0-9]{10}$",
         "action": {"url": "/api/um/otp", "fields": ["mobile"], "caption": "获取验证码",
                    "cooldown": 60}},
        {"id": "otp", "type": "text", "label": "验证码", "hint": "请输入短信验证码"}
      ]}
    ]
  })");
  return schema;
}

}  // namespace

// The handler uses the other members, so server_ has to stay the last one declared: they are then
// all constructed before a request can arrive.
FakeUms::FakeUms(uint16_t port)
    : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
  server_.Listen("127.0.0.1", port);
  server_.Start();
}

FakeUms::~FakeUms() { server_.Stop(); }

std::string FakeUms::addr() const { return "127.0.0.1:" + std::to_string(port()); }

void FakeUms::AddAccount(UmsAccount account) {
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(account));
}

void FakeUms::SetRealms(std::set<std::string> realms) {
  std::lock_guard lock(mu_);
  realms_ = std::move(realms);
}

// The login is not checked here: a token for a login without an account is stored, but
// verification refuses it with 401 until such an account is added.
std::string FakeUms::IssueToken(const std::string& login) {
  std::string token = "ums-" + randomDigits(24);
  std::lock_guard lock(mu_);
  tokens_[token] = login;
  return token;
}

std::string FakeUms::LastOtp(const std::string& mobile) const {
  std::lock_guard lock(mu_);
  auto it = otps_.find(mobile);
  return it == otps_.end() ? "" : it->second;
}

void FakeUms::OnOtp(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void FakeUms::Answer(const std::string& path, UmsAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

void FakeUms::Clear() {
  std::lock_guard lock(mu_);
  answers_.clear();
}

std::vector<UmsRequest> FakeUms::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeUms::serve(http::ResponseWriter& w, http::Request& r) {
  UmsRequest req{r.method, r.target, r.path, r.header.Get("Content-Type"), r.Query(), {}};
  if (r.method == "POST") req.form = http::ParseQuery(r.body);
  // Arguments come from the body of a POST and from the query otherwise, so a realm in a POST's
  // query string is not seen. args refers into req, so req must be copied, not moved, into
  // requests_ below.
  const auto& args = r.method == "POST" ? req.form : req.query;
  std::function<void(const std::string&, const std::string&)> sink;
  std::string mobile, code;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Looked up before the path and method checks, so a fixed answer also works for an unknown
    // path or a wrong method.
    if (auto it = answers_.find(r.path); it != answers_.end()) {
      w.WriteHeader(it->second.status);
      w.Write(it->second.body);
      return;
    }
    std::string method = r.path == "/api/um/login" || r.path == "/api/um/otp" ? "POST" : "GET";
    bool known = r.path == "/api/um/realm" || r.path == "/api/um/token/verify" ||
                 r.path == "/api/um/login" || r.path == "/api/um/otp" ||
                 r.path == "/api/um/login/spec";
    if (!known) return http::PlainError(w, "404 page not found", 404);
    if (r.method != method) return http::PlainError(w, "Method Not Allowed", 405);

    auto byLogin = [&](const std::string& login) -> const UmsAccount* {
      for (const auto& a : accounts_)
        if (a.login == login) return &a;
      return nullptr;
    };
    // The empty number is excluded because accounts without a mobile hold "" and would otherwise
    // match it.
    auto byMobile = [&](const std::string& m) -> const UmsAccount* {
      for (const auto& a : accounts_)
        if (!m.empty() && a.mobile == m) return &a;
      return nullptr;
    };
    auto newToken = [&](const UmsAccount& a) {
      std::string token = "ums-" + randomDigits(24);
      tokens_[token] = a.login;
      return userJson(a, token);
    };

    if (r.path == "/api/um/realm") {
      std::string q = FirstArg(args, "q");
      return ReplyData(
          w, realms_.count(q) ? Json::array({Json{{"id", 1}, {"name", q}}}) : Json::array());
    }
    if (r.path == "/api/um/token/verify") {
      auto it = tokens_.find(FirstArg(args, "t"));
      const UmsAccount* a = it == tokens_.end() ? nullptr : byLogin(it->second);
      if (!a) return ReplyRefusal(w, 401, "token无效或已过期");
      return ReplyData(w, userJson(*a, it->first));
    }
    if (!realms_.count(FirstArg(args, "realm"))) return ReplyRefusal(w, 404, "域不存在");
    if (r.path == "/api/um/login/spec") return ReplyData(w, loginSchema());
    if (r.path == "/api/um/login") {
      if (args.count("login")) {
        const UmsAccount* a = byLogin(FirstArg(args, "login"));
        if (!a || a->password != FirstArg(args, "password"))
          return ReplyRefusal(w, 401, "用户名或密码错误");
        return ReplyData(w, newToken(*a));
      }
      if (args.count("mobile")) {
        const UmsAccount* a = byMobile(FirstArg(args, "mobile"));
        auto sent = otps_.find(FirstArg(args, "mobile"));
        // The order matters: the iterator is read only once it is known not to be end(). A wrong
        // code leaves the stored one in place, so the right one still works afterwards.
        if (!a || sent == otps_.end() || sent->second != FirstArg(args, "otp"))
          return ReplyRefusal(w, 401, "验证码错误");
        otps_.erase(sent);  // a code serves once
        return ReplyData(w, newToken(*a));
      }
      return ReplyRefusal(w, 400, "缺少登录参数");
    }
    // /api/um/otp
    mobile = FirstArg(args, "mobile");
    if (mobile.empty()) return ReplyRefusal(w, 400, "手机号不能为空");
    if (FirstArg(args, "purpose").empty()) return ReplyRefusal(w, 400, "缺少用途");
    if (!byMobile(mobile)) return ReplyRefusal(w, 404, "手机号未注册");
    code = randomDigits(6);
    // A second request for the same number replaces the code sent before.
    otps_[mobile] = code;
    sink = sink_;
  }
  // Called on a copy after mu_ is released, so the sink may itself call methods such as LastOtp;
  // with this non-recursive mutex held, that would deadlock.
  if (sink) sink(mobile, code);
  ReplyData(w, nullptr);
}

std::vector<UmsAccount> ParseUmsAccounts(std::string_view yaml) {
  YAML::Node root = YAML::Load(std::string(yaml));
  std::vector<UmsAccount> out;
  std::set<std::string> logins, mobiles;
  for (const auto& node : root["accounts"]) {
    UmsAccount a;
    // A missing or unconvertible field falls back to 0 or "", so an id such as abc is rejected
    // below like an absent one.
    a.id = node["id"].as<uint64_t>(0);
    a.login = node["login"].as<std::string>("");
    a.name = node["name"].as<std::string>("");
    a.password = node["password"].as<std::string>("");
    a.mobile = node["mobile"].as<std::string>("");
    // Entries count from 1: with two already accepted, a bad third one is reported as account 3.
    if (a.id == 0 || a.login.empty())
      Raisef("account %d: id and login are required", out.size() + 1);
    if (!logins.insert(a.login).second) Raisef("login %q appears twice", a.login);
    if (!a.mobile.empty() && !mobiles.insert(a.mobile).second)
      Raisef("mobile %q appears twice", a.mobile);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvo::testing
