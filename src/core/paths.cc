/*
 * Cleans paths and builds peer URLs purely from text; absPath relies on CleanPath to tidy what it
 * joins.
 */
#include "core/paths.h"

#include <vector>

namespace orvo {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." removes the segment before it, unless that is itself a kept "..". With nothing to
      // remove, it is dropped at the root but kept in a relative path: "/../x" gives "/x",
      // "../a/../../b" gives "../../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string absPath(const std::string& confPath, const std::string& other) {
  if (other.empty() || other[0] == '/') return other;
  size_t slash = confPath.rfind('/');
  // `dir` may already end in a slash; the doubled one after joining is folded by CleanPath.
  std::string dir = slash == std::string::npos ? "." : confPath.substr(0, slash + 1);
  return CleanPath(dir + "/" + other);
}

std::string orvoUrl(std::string addr, uint16_t port) {
  if (addr.find(':') == std::string::npos) addr += ":" + std::to_string(port);
  if (addr.rfind("http://", 0) != 0) addr = "http://" + addr;
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  return addr;
}

}  // namespace orvo
