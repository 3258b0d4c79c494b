#include "dashboard/frontend.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/embedded.h"
#include "core/format.h"

ORVO_EMBEDDED_DECLARE(orvo_web_tree);

namespace orvo::dashboard {
namespace {

std::string_view contentType(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path. Cutting
  // the folders off first keeps a dot in a folder name from counting as an extension.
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
    // On the last segment `end` is npos and substr clamps the length. "css/" ends in an empty
    // segment and is refused, as is "a//b"; "a..b" passes.
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

const std::unordered_map<std::string_view, const embedded::File*>& builtInTree() {
  static const auto* tree = [] {
    auto* m = new std::unordered_map<std::string_view, const embedded::File*>;
    for (const auto& f : ORVO_EMBEDDED(orvo_web_tree)) m->emplace(f.path, &f);
    return m;
  }();
  return *tree;
}

// A file of the work folder: its bytes and modification time, or nothing when it is missing,
// not a regular file or unreadable.
struct DiskFile {
  std::string data;
  int64_t mtime;
};

std::optional<DiskFile> readFile(const std::string& workDir, std::string_view rel) {
  std::string path = workDir + "/" + std::string(rel);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return DiskFile{std::move(data), static_cast<int64_t>(st.st_mtime)};
}

// A q value ("0.5", "1.000") in thousandths, or nothing when malformed.
std::optional<int> qValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1') || text.size() > 5) return std::nullopt;
  int v = (text[0] - '0') * 1000;
  if (text.size() == 1) return v;
  if (text[1] != '.') return std::nullopt;
  int scale = 100;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    v += (c - '0') * scale;
    scale /= 10;
  }
  if (v > 1000) return std::nullopt;
  return v;
}

using Codings = std::vector<std::pair<std::string, int>>;

// The content codings of the request's Accept-Encoding with their q values in thousandths,
// names in lower case ("x-gzip" as "gzip"); elements with a malformed weight are left out.
Codings acceptedCodings(const http::Headers& h) {
  Codings out;
  for (const std::string& value : h.Values("Accept-Encoding")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      size_t semi = element.find(';');
      std::string name = http::Lower(http::TrimSpace(element.substr(0, semi)));
      if (name.empty()) continue;
      if (name == "x-gzip") name = "gzip";
      std::optional<int> q = 1000;
      if (semi != std::string_view::npos) {
        std::string_view param = http::TrimSpace(element.substr(semi + 1));
        if (param.size() < 3 || http::Lower(param.substr(0, 2)) != "q=") continue;
        q = qValue(http::TrimSpace(param.substr(2)));
        if (!q) continue;
      }
      out.emplace_back(std::move(name), *q);
    }
  }
  return out;
}

// Whether the client takes `coding` ("identity" for none): named with q above 0, or else covered
// by "*" above 0; identity is taken unless excluded, and is all a request without the header gets.
bool accepts(const http::Headers& h, const Codings& codings, std::string_view coding) {
  if (!h.Has("Accept-Encoding")) return coding == "identity";
  for (const auto& [name, q] : codings) {
    if (name == coding) return q > 0;
  }
  for (const auto& [name, q] : codings) {
    if (name == "*") return q > 0;
  }
  return coding == "identity";
}

// The entity tags of If-None-Match ("*" as itself), without weakness prefix or quotes: that
// header compares weakly. Nothing when the request has none.
std::optional<std::vector<std::string_view>> noneMatchTags(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<std::string_view> tags;
  for (std::string_view rest : values) {
    for (;;) {
      size_t start = rest.find_first_not_of(" \t,");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      if (rest.front() == '*') {
        tags.push_back("*");
        rest.remove_prefix(1);
        continue;
      }
      if (rest.substr(0, 2) == "W/") rest.remove_prefix(2);
      if (rest.empty() || rest.front() != '"') break;  // malformed: the rest is ignored
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) break;
      tags.push_back(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    }
  }
  return tags;
}

// An HTTP date in the preferred format ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds;
// nothing for any other text (the obsolete formats included: the request is then served whole).
std::optional<int64_t> parseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](size_t pos, size_t len) {
    int v = 0;
    for (char c : text.substr(pos, len)) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  size_t month = kMonths.find(text.substr(8, 3));
  std::tm tm{};
  tm.tm_mday = number(5, 2);
  tm.tm_year = number(12, 4) - 1900;
  tm.tm_hour = number(17, 2);
  tm.tm_min = number(20, 2);
  tm.tm_sec = number(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || tm.tm_mday < 1 || tm.tm_year < 0 ||
      tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0 || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  tm.tm_mon = static_cast<int>(month / 3);
  return static_cast<int64_t>(timegm(&tm));
}

// Whether the client's copy is current (RFC 9110 13.1.2, 13.1.3): If-None-Match lists the
// entity tag (or "*"); without that header, If-Modified-Since is not before the last change.
bool notModified(const http::Request& r, std::string_view etag, int64_t modified) {
  std::vector<std::string> noneMatch = r.header.Values("If-None-Match");
  if (auto tags = noneMatchTags(noneMatch)) {
    for (std::string_view tag : *tags) {
      if (tag == "*" || (!etag.empty() && tag == etag)) return true;
    }
    return false;
  }
  auto since = parseHttpDate(http::TrimSpace(r.header.Get("If-Modified-Since")));
  return since && modified <= *since;
}

// What is sent for a file: its bytes in the chosen coding, and its validators.
struct Reply {
  std::string_view body;
  std::string_view coding;  // "" for none
  std::string_view hash;    // of the content, "" for none
  int64_t modified;
  bool varies;  // compressed copies exist, so the choice depended on Accept-Encoding

  // The entity tag, unquoted: the hash, marked by the coding as each coding is a
  // representation of its own; "" without a hash.
  std::string ETag() const {
    if (hash.empty() || coding.empty()) return std::string(hash);
    return std::string(hash) + "-" + std::string(coding);
  }
};

// The built-in file's reply: the smallest coding the client takes (none when it takes none of
// them).
Reply builtInReply(const http::Request& r, const embedded::File& f) {
  Reply out{f.data, "", f.hash, f.built, !f.gzip.empty() || !f.brotli.empty()};
  if (!out.varies) return out;
  auto codings = acceptedCodings(r.header);
  bool chosen = false;
  for (auto [coding, data] : {std::pair<std::string_view, std::string_view>{"", f.data},
                              {"br", f.brotli},
                              {"gzip", f.gzip}}) {
    if ((data.empty() && !coding.empty()) ||
        !accepts(r.header, codings, coding.empty() ? "identity" : coding) ||
        (chosen && data.size() >= out.body.size())) {
      continue;
    }
    out.body = data;
    out.coding = coding;
    chosen = true;
  }
  return out;
}

bool hasTokenCookie(const http::Request& r) {
  for (const auto& [name, value] : r.Cookies()) {
    if (name == "t") return true;
  }
  return false;
}

// Cache-Control of a file: a URL that carries the file's hash ("?v=", as the built-in pages
// refer to their scripts, styles, fonts and images) names that content for good; any other is
// checked with the server on each use.
std::string cacheControl(const http::Request& r, std::string_view hash) {
  if (!hash.empty() && r.raw_query.find("v=") != std::string::npos) {
    http::Values query = r.Query();
    auto v = query.find("v");
    if (v != query.end() && v->second.size() == 1 && v->second.front() == hash) {
      return "public, max-age=31536000, immutable";
    }
  }
  return "no-cache";
}

void send(http::ResponseWriter& w, const http::Request& r, const Reply& reply,
          std::string_view type) {
  auto& h = w.Header();
  std::string etag = reply.ETag();
  h.Set("Cache-Control", cacheControl(r, reply.hash));
  if (!etag.empty()) h.Set("ETag", "\"" + etag + "\"");
  h.Set("Last-Modified", http::HttpDate(reply.modified));
  if (reply.varies) h.Set("Vary", "Accept-Encoding");
  if (notModified(r, etag, reply.modified)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", std::string(type));
  if (!reply.coding.empty()) h.Set("Content-Encoding", std::string(reply.coding));
  if (r.method == "HEAD") {  // the length a GET would send, without copying the body
    h.Set("Content-Length", std::to_string(reply.body.size()));
    w.WriteHeader(200);
    return;
  }
  w.WriteHeader(200);
  w.Write(reply.body);
}

void redirect(http::ResponseWriter& w, const std::string& to) {
  w.Header().Set("Location", to);
  w.WriteHeader(302);
}

}  // namespace

bool AcceptsCoding(const http::Headers& h, std::string_view coding) {
  return accepts(h, acceptedCodings(h), coding);
}

http::HttpHandler FrontendHandler(std::string workDir) {
  while (workDir.size() > 1 && workDir.back() == '/') workDir.pop_back();
  return [workDir = std::move(workDir)](http::ResponseWriter& w, http::Request& r) {
    // Files are only read: GET, and HEAD (headers only); OPTIONS learns that.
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
    std::optional<DiskFile> disk;
    std::optional<Reply> reply;
    if (safeRelative(rel)) {
      if (workDir.empty()) {
        auto it = builtInTree().find(rel);
        if (it != builtInTree().end()) reply = builtInReply(r, *it->second);
      } else if ((disk = readFile(workDir, rel))) {
        reply = Reply{disk->data, "", "", disk->mtime, false};
      }
    }
    if (!reply) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      w.Write("not found");
      return;
    }
    send(w, r, *reply, type);
  };
}

void RegisterFrontend(const std::string& workDir, endpoint::Router& router) {
  router.Handle("/", FrontendHandler(workDir));
}

}  // namespace orvo::dashboard
