/*
 * Runs two HTTP fakes: a hub that issues tokens and maps networks to schedulers, and a scheduler
 * that takes a hub token at its own login and then answers device commands. Each request reaches a
 * derived serve, which locks mu_, logs the request through record and picks an answer by path. A
 * client goes from hub login to network lookup, then to scheduler login and the commands. Each
 * fake has its own mu_, which guards its log, its tokens and the settings tests may change while
 * it serves.
 */
#include "testing/hubfake/hub_fake.h"

#include <nlohmann/json.hpp>
#include <random>

#include "core/localtime.h"
#include "testing/fakereply/fake_reply.h"

namespace orvo::testing {
namespace {

using Json = nlohmann::ordered_json;

std::string newToken(std::string_view prefix) {
  // Hubs and schedulers share this generator but lock different mutexes, so it needs one of its
  // own.
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  return std::string(prefix) + std::to_string(rng());
}

}  // namespace

FakeService::FakeService()
    : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

void FakeService::start() {
  server_.Listen("127.0.0.1", 0);
  server_.Start();
}

void FakeService::stop() { server_.Stop(); }

std::string FakeService::addr() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<HubRequest> FakeService::Requests(const std::string& path) const {
  // Returns copies made under the lock, so a test can inspect them while further requests are
  // logged.
  std::lock_guard lock(mu_);
  std::vector<HubRequest> out;
  for (const HubRequest& r : requests_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

http::Values FakeService::record(http::Request& r) {
  // For a POST only the form in the body counts; arguments in its URL are neither returned nor
  // logged.
  http::Values args = r.method == "POST" ? http::ParseQuery(r.body) : r.Query();
  requests_.push_back({r.method, r.path, args});
  return args;
}

FakeHub::FakeHub(std::string user, std::string pass)
    : user_(std::move(user)), pass_(std::move(pass)) {
  start();
}

FakeHub::~FakeHub() { stop(); }

void FakeHub::AddNetwork(const std::string& network, uint16_t port, const std::string& ident) {
  std::lock_guard lock(mu_);
  // Adding a known network again replaces its port and ident.
  networks_[network] = {port, ident};
}

void FakeHub::SetTokenLife(std::chrono::milliseconds life) {
  std::lock_guard lock(mu_);
  // Tokens already issued keep the expiry that was stored with them.
  life_ = life;
}

bool FakeHub::Valid(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  // The expiry moment itself is already too late: a token with expiry 5000 holds at 4999 and not
  // at 5000.
  return it != tokens_.end() && NowMs() < it->second;
}

void FakeHub::serve(http::ResponseWriter& w, http::Request& r) {
  std::unique_lock lock(mu_);
  // Logged before any check, so tests also see requests that are then refused or unknown.
  http::Values args = record(r);
  if (r.method != "GET") return http::PlainError(w, "Method Not Allowed", 405);
  if (r.path == "/api/login") {
    if (FirstArg(args, "class") != "A" || FirstArg(args, "user") != user_ ||
        FirstArg(args, "pass") != pass_)
      return ReplyRefusal(w, 401, "用户名或密码错误");
    std::string token = newToken("hub-");
    // Milliseconds: a login at 1000 with the default life of one hour gives 3601000. A negative
    // life gives an expiry in the past, which makes the token invalid from the start.
    int64_t expire = NowMs() + life_.count();
    tokens_[token] = expire;
    return ReplyData(w, Json{{"token", token}, {"expire", expire}});
  }
  if (r.path == "/api/cfg/net") {
    auto t = tokens_.find(FirstArg(args, "t"));
    auto net = networks_.find(FirstArg(args, "name"));
    // The token is judged before the network, so an unknown network gives an empty list only to a
    // caller with a valid token.
    if (t == tokens_.end() || t->second <= NowMs()) return ReplyRefusal(w, 401, "token无效");
    if (FirstArg(args, "type") != "A" || net == networks_.end()) return ReplyData(w, Json::array());
    const auto& [port, ident] = net->second;
    // The port is sent as text, for example "8080" and not 8080.
    return ReplyData(
        w, Json::array({Json{
               {"name", net->first},
               {"scheduler",
                {{"host", "127.0.0.1"}, {"http_port", std::to_string(port)}, {"ident", ident}}}}}));
  }
  http::PlainError(w, "404 page not found", 404);
}

// Keeps a reference, so the hub must outlive this scheduler.
FakeScheduler::FakeScheduler(const FakeHub& hub) : hub_(hub) { start(); }

FakeScheduler::~FakeScheduler() { stop(); }

void FakeScheduler::SetProps(std::map<std::string, std::string> props) {
  std::lock_guard lock(mu_);
  props_ = std::move(props);
}

void FakeScheduler::SetApps(std::vector<FakeApp> apps) {
  std::lock_guard lock(mu_);
  apps_ = std::move(apps);
}

void FakeScheduler::SetFiles(std::set<std::string> files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

void FakeScheduler::FailCommands(int status) {
  std::lock_guard lock(mu_);
  fail_ = status;
}

// The order of checks decides which error wins: login first, then unknown paths, the forced
// failure, the token and last a missing skavid. A forced failure therefore hits even requests
// without a token, while login keeps working.
void FakeScheduler::serve(http::ResponseWriter& w, http::Request& r) {
  std::unique_lock lock(mu_);
  http::Values args = record(r);
  if (r.path == "/api/login") {
    std::string hubToken = FirstArg(args, "t");
    lock.unlock();  // the hub takes its own lock
    if (!hub_.Valid(hubToken)) return ReplyRefusal(w, 401, "hub token无效");
    // Taken again because tokens_ is shared; what was read before the gap is held in local
    // variables.
    lock.lock();
    std::string token = newToken("a2s-");
    tokens_.insert(token);
    // The expiry is only reported. tokens_ stores no times, so this scheduler accepts the token
    // for as long as it lives.
    return ReplyData(w, Json{{"token", token}, {"expire", NowMs() + 3600000}});
  }
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (r.path.rfind("/api/telop/", 0) != 0) return http::PlainError(w, "404 page not found", 404);
  if (fail_ != 0) return http::PlainError(w, "scheduler failure", fail_);
  if (!tokens_.count(FirstArg(args, "t"))) return ReplyRefusal(w, 401, "token无效");
  if (FirstArg(args, "skavid").empty()) return ReplyRefusal(w, 400, "缺少skavid");
  if (r.path == "/api/telop/get_prop") {
    std::string props = FirstArg(args, "props");
    // This exact text selects the list of apps; any other value is split at commas, so "apps info"
    // within a longer list is looked up as a plain property.
    if (props == "apps info") {
      Json apps = Json::array();
      for (const FakeApp& a : apps_)
        apps.push_back(Json{{"ext_ver", a.ext_ver}, {"name", a.name}, {"rom_ver", a.rom_ver}});
      return ReplyData(w, Json{{"props", {{"apps info", apps}}}});
    }
    Json found = Json::object();
    size_t start = 0;
    // For "a,b" the first pass takes "a" and moves start to 2, and the second finds no comma,
    // takes the rest "b" and stops.
    while (start <= props.size()) {
      size_t comma = props.find(',', start);
      std::string name = props.substr(start, comma == std::string::npos ? comma : comma - start);
      // Names that are not set are left out of the answer without an error.
      if (auto it = props_.find(name); it != props_.end()) found[name] = it->second;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return ReplyData(w, Json{{"props", found}});
  }
  if (r.path == "/api/telop/file" && r.method == "GET")
    return ReplyData(w, Json{{"exist", files_.count(FirstArg(args, "file")) ? "y" : "n"}});
  // Success carries "data": null; the reboot itself leaves a trace only in the request log.
  if (r.path == "/api/telop/reboot" && r.method == "POST") return ReplyData(w, nullptr);
  http::PlainError(w, "404 page not found", 404);
}

}  // namespace orvo::testing
