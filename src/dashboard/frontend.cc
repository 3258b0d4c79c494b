#include "dashboard/frontend.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/embedded.h"
#include "core/format.h"

ORVO_EMBEDDED_DECLARE(orvo_web_tree);

namespace orvo::dashboard {
namespace {

std::string_view contentType(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : http::Lower(base.substr(dot));
  if (ext == ".js") return "application/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".html") return "text/html";
  return "application/octet-stream";
}

// A relative path that stays inside its tree: no empty, "." or ".." segment and no NUL byte.
// The router already redirects such paths; this holds for any caller.
bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

const std::unordered_map<std::string_view, std::string_view>& builtInTree() {
  static const auto* tree = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>;
    for (const auto& f : ORVO_EMBEDDED(orvo_web_tree)) m->emplace(f.path, f.data);
    return m;
  }();
  return *tree;
}

// The file's bytes, or nothing when it is missing, not a regular file or unreadable.
std::optional<std::string> readFile(const std::string& workDir, std::string_view rel) {
  if (workDir.empty()) {
    auto it = builtInTree().find(rel);
    if (it == builtInTree().end()) return std::nullopt;
    return std::string(it->second);
  }
  std::string path = workDir + "/" + std::string(rel);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

bool hasTokenCookie(const http::Request& r) {
  for (const auto& [name, value] : r.Cookies()) {
    if (name == "t") return true;
  }
  return false;
}

void redirect(http::ResponseWriter& w, const std::string& to) {
  w.Header().Set("Location", to);
  w.WriteHeader(302);
}

}  // namespace

http::HttpHandler FrontendHandler(std::string workDir) {
  while (workDir.size() > 1 && workDir.back() == '/') workDir.pop_back();
  return [workDir = std::move(workDir)](http::ResponseWriter& w, http::Request& r) {
    // Files are only read: GET, and HEAD (the server drops the body); OPTIONS learns that.
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD, OPTIONS");
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
      } else {
        http::PlainError(w, "Method Not Allowed", 405);
      }
      return;
    }
    if (r.path == "/") {
      redirect(w, Sprintf("/index.html?ts=%d", static_cast<int64_t>(std::time(nullptr))));
      return;
    }
    std::string_view rel = r.path;
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    std::string_view type = contentType(rel);
    if (type == "text/html" && rel.substr(rel.rfind('/') + 1) != "login.html" &&
        !hasTokenCookie(r)) {
      redirect(w, "/login.html");
      return;
    }
    std::optional<std::string> data;
    if (safeRelative(rel)) data = readFile(workDir, rel);
    if (!data) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("not found");
      return;
    }
    w.Header().Set("Content-Type", std::string(type));
    w.WriteHeader(200);
    w.Write(*data);
  };
}

void RegisterFrontend(const std::string& workDir, endpoint::Router& router) {
  router.Handle("/", FrontendHandler(workDir));
}

}  // namespace orvo::dashboard
