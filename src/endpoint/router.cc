#include "endpoint/router.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/failure.h"
#include "core/paths.h"

namespace orvo::endpoint {

// Owns its children but not the entries. A level has one wildcard name, so '/a/{id}' and
// '/a/{key}/x' cannot both be registered.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wild;
  std::string wild_name;
  const Entry* exact = nullptr;  // the pattern ends at this node
  const Entry* rest = nullptr;   // the pattern matches everything below this node
  std::string rest_name;         // empty for a trailing-slash pattern
};

namespace {

// The longest address a redirect names.
constexpr size_t kMaxLocation = 4096;

// Empty segments are kept: "a/" gives "a" and "", which is how Walk tells '/a/' from '/a'. The
// views point into `s`.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

bool isWord(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// Wildcard name of a segment "{name}" or "{name...}"; nothing for a literal segment.
std::optional<std::string> wildcard(std::string_view seg, bool& rest, std::string_view pattern) {
  rest = false;
  if (seg.find_first_of("{}") == std::string_view::npos) return std::nullopt;
  // The shortest wildcard is "{x}"; braces within other text, as in "a{b}", are refused. "{...}"
  // passes here but leaves an empty name, which isWord rejects.
  if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}')
    Raisef("router: bad wildcard segment '%s' in pattern '%s'", seg, pattern);
  std::string_view name = seg.substr(1, seg.size() - 2);
  if (name.ends_with("...")) {
    rest = true;
    name.remove_suffix(3);
  }
  if (!isWord(name)) Raisef("router: bad wildcard segment '%s' in pattern '%s'", seg, pattern);
  return std::string(name);
}

// Whether `path` is its own clean form: rooted, no empty, "." or ".." segment but for the
// one after a trailing slash. Most paths are; the others go through CleanPath.
bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // With `<=` the empty segment after a trailing slash is visited too: "/a/" passes because it
  // ends the path, "/a//b" fails because its empty segment does not.
  for (size_t i = 1; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, j - i);
    if ((seg.empty() && j != path.size()) || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

uint64_t nextRouterId() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

std::string decoded(std::string_view seg) {
  return http::Unescape(seg, false).value_or(std::string(seg));
}

}  // namespace

// Depth-first search for the most specific pattern: at every level a literal segment, then
// a one-segment wildcard, then a rest-of-path match.
struct Router::Walk {
  // Split before decoding, so an encoded slash stays inside its segment: "a%2Fb" is one segment
  // with the value "a/b".
  std::vector<std::string_view> segs;  // percent-encoded path segments
  std::vector<std::pair<std::string, std::string>> values;

  const Entry* run(const Node* node, size_t i) {
    // With no segment left only `exact` fits, so the path '/a' does not match the pattern '/a/';
    // the path '/a/' still has an empty segment to reach `rest`.
    if (i == segs.size()) return node->exact;
    if (auto it = node->literal.find(decoded(segs[i])); it != node->literal.end())
      if (const Entry* e = run(it->second.get(), i + 1)) return e;
    // An empty segment fills no wildcard, so '/a/' does not match '/a/{id}'. The value is removed
    // again when its branch fails, or a later match would carry it.
    if (node->wild && !segs[i].empty()) {
      values.emplace_back(node->wild_name, decoded(segs[i]));
      if (const Entry* e = run(node->wild.get(), i + 1)) return e;
      values.pop_back();
    }
    if (!node->rest) return nullptr;
    if (!node->rest_name.empty()) {
      std::string tail;
      for (size_t k = i; k < segs.size(); ++k) {
        if (k > i) tail += '/';
        tail += segs[k];
      }
      values.emplace_back(node->rest_name, decoded(tail));
    }
    return node->rest;
  }
};

Router::Router(CorsPolicy cors, Tracing tracing, std::shared_ptr<const NetRange> proxies)
    : root_(std::make_unique<Node>()),
      cors_(std::move(cors)),
      tracing_(std::move(tracing)),
      proxies_(std::move(proxies)),
      id_(nextRouterId()) {}
Router::~Router() = default;

void Router::Handle(std::string_view pattern, http::HttpHandler handler, size_t body_limit,
                    bool immediate, HeadJudge judge) {
  if (pattern.empty() || pattern[0] != '/')
    Raisef("router: pattern '%s' does not begin with '/'", pattern);
  std::unique_lock lock(mu_);
  Node* node = root_.get();
  std::string_view body = pattern.substr(1);
  bool subtree = body.empty() || body.back() == '/';
  if (subtree && !body.empty()) body.remove_suffix(1);
  std::vector<std::string_view> segs = body.empty() ? std::vector<std::string_view>{} : split(body);
  std::string rest_name;
  bool has_rest = subtree;
  for (size_t i = 0; i < segs.size(); ++i) {
    bool rest = false;
    auto name = wildcard(segs[i], rest, pattern);
    if (rest) {
      if (i + 1 != segs.size() || subtree)
        Raisef("router: '{%s...}' must end pattern '%s'", *name, pattern);
      rest_name = *name;
      has_rest = true;
      break;
    }
    if (name) {
      if (!node->wild) {
        node->wild = std::make_unique<Node>();
        node->wild_name = *name;
      } else if (node->wild_name != *name) {
        Raisef("router: wildcard '{%s}' of pattern '%s' conflicts with '{%s}'", *name, pattern,
               node->wild_name);
      }
      node = node->wild.get();
    } else {
      auto& next = node->literal[std::string(segs[i])];
      if (!next) next = std::make_unique<Node>();
      node = next.get();
    }
  }
  const Entry*& slot = has_rest ? node->rest : node->exact;
  if (slot) Raisef("router: pattern '%s' conflicts with '%s'", pattern, slot->pattern);
  entries_.emplace_back(std::string(pattern), std::move(handler), body_limit, immediate,
                        std::move(judge));
  slot = &entries_.back();
  if (has_rest) node->rest_name = rest_name;
  if (!has_rest && pattern.find('{') == std::string_view::npos)
    exact_.emplace(std::string(pattern), slot);
}

const Router::Entry* Router::match(std::string_view raw_path, Walk& walk) const {
  // The route of a path without wildcards never changes once registered: each thread keeps
  // the last one it found, as the route of a head is asked for and then served, and a client
  // repeats its requests.
  struct Found {
    uint64_t router = 0;
    std::string path;
    const Entry* entry = nullptr;
  };
  thread_local Found last;
  const bool plain = raw_path.find('%') == std::string_view::npos;
  if (plain && last.router == id_ && last.path == raw_path) return last.entry;
  std::shared_lock lock(mu_);
  if (plain) {
    if (auto it = exact_.find(raw_path); it != exact_.end()) {
      if (raw_path.size() <= 256) last = Found{id_, std::string(raw_path), it->second};
      return it->second;
    }
  }
  walk.segs = split(raw_path.substr(std::min<size_t>(1, raw_path.size())));
  return walk.run(root_.get(), 0);
}

namespace {

// Counts a request in its route's statistics when it ends, also when its handler raises.
class Counted {
 public:
  Counted(const http::ResponseWriter& w, RouteStats* stats)
      : w_(w), stats_(stats), start_(std::chrono::steady_clock::now()) {}
  // More exceptions in flight than at construction mean this request raised, counted as 500;
  // comparing with zero would miscount a request served during another unwinding. Status 0, none
  // set, counts as 200.
  ~Counted() {
    const int status = std::uncaught_exceptions() > raising_ ? 500
                       : w_.status() != 0                    ? w_.status()
                                                             : 200;
    stats_->Count(status, std::chrono::steady_clock::now() - start_);
  }
  void Route(RouteStats* stats) { stats_ = stats; }

 private:
  const http::ResponseWriter& w_;
  RouteStats* stats_;
  const std::chrono::steady_clock::time_point start_;
  const int raising_ = std::uncaught_exceptions();
};

}  // namespace

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  Counted counted(w, &unrouted_);
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  if (std::find(std::begin(kMethods), std::end(kMethods), r.method) == std::end(kMethods)) {
    http::PlainError(w, "Not Implemented", 501);
    return;
  }
  if (r.target == "*") {  // OPTIONS * asks about the server as a whole
    w.Header().Set("Allow", "GET, HEAD, OPTIONS, POST");
    w.WriteHeader(200);
    return;
  }
  // Clean paths only: "." and ".." segments and doubled slashes are redirected away.
  if (!isClean(r.path)) {
    std::string clean = CleanPath(r.path);
    if (r.path.size() > 1 && r.path.back() == '/' && clean != "/") clean += '/';
    if (clean != r.path) {
      std::string location = http::EscapePath(clean);
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      // Escaping can make the address three times the request's: a client reading the answer's
      // head with the limit the server reads requests with would refuse it. No route is that
      // long, so nothing is lost.
      if (location.size() > kMaxLocation) {
        http::PlainError(w, "URI Too Long", 414);
        return;
      }
      w.Header().Set("Location", location);
      http::PlainError(w, "Moved Permanently", 301);
      return;
    }
  }

  Walk walk;
  const Entry* found = match(r.raw_path, walk);
  if (!found) {
    http::PlainError(w, "404 page not found", 404);
    return;
  }
  counted.Route(&found->stats);
  r.pattern = found->pattern;
  for (auto& [k, v] : walk.values) r.path_values[k] = std::move(v);
  found->handler(w, r);
}

http::RouteTraits Router::Traits(const http::Request& head) const {
  Walk walk;
  const Entry* found = match(head.raw_path, walk);
  http::RouteTraits traits{found ? found->body_limit : kBodyLimit, !found || found->immediate};
  if (http::MediaType(head.header.Get("Content-Type")) == "multipart/form-data")
    traits.body_limit = std::max(traits.body_limit, kFormMemory);
  const HeadVerdict verdict = found && found->judge ? found->judge(head) : HeadVerdict::kPasses;
  // A guard that cannot let the request through from its head asks the user-management
  // service: that is no work for a thread that serves many connections.
  if (verdict != HeadVerdict::kPasses) traits.immediate = false;
  if (verdict == HeadVerdict::kUndecided)
    traits.body_limit = std::min(traits.body_limit, kBodyLimit);
  if (verdict == HeadVerdict::kRefuses) {
    traits.body_limit = std::min(traits.body_limit, kUnverifiedBody);
    traits.guard_refuses = true;
  }
  return traits;
}

void Router::ForEachRoute(
    const std::function<void(std::string_view pattern, const RouteStats& stats)>& fn) const {
  {
    // `fn` runs under this lock and must not call Handle, which would wait for it forever. The
    // final call's empty pattern cannot be a route's, since Handle demands a leading '/'.
    std::shared_lock lock(mu_);
    for (const Entry& e : entries_) fn(e.pattern, e.stats);
  }
  fn("", unrouted_);
}

http::HttpHandler Router::AsHandler() const {
  // The handler keeps `this`, so the router must outlive it.
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

}  // namespace orvo::endpoint
