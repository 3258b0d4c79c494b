#include "logger/logger.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/call_stack.h"
#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "core/published.h"
#include "logger/internal.h"

namespace orvo::logger {

using std::chrono::system_clock;

namespace {

// The installed handler (null: standard error), the debug flag and the trace level. They
// outlive every thread that may still log while the process ends.
auto* g_handler = new Published<Handler>();
std::atomic<bool> g_debug{false};
std::atomic<int> g_trace{0};

// Handlers replaced after a permission error; they stay allocated because the replacement
// may run on their own housekeeping thread.
std::mutex g_retired_mu;
auto* g_retired = new std::vector<std::shared_ptr<Handler>>();  // guarded by g_retired_mu

// --- text -------------------------------------------------------------------------------

constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;

Lines cleanLines(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  std::string out;
  const char* s = text.data();
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') {
      out += '\n';
      i += 2;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a malformed sequence
    } else if (c == '\r' || c == '\n') {
      out += '\n';
    } else if (u_isUWhiteSpace(c)) {
      out += ' ';
    } else if (U_GET_GC_MASK(c) & kPrintable) {
      out.append(s + start, i - start);
    }
  }
  Lines lines;
  size_t from = 0;
  for (;;) {
    size_t at = out.find('\n', from);
    lines.push_back(out.substr(from, at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return lines;
}

std::string hexBytes(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string join(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The lines of a converted value: a text is one line, bytes are one line of hexadecimal.
Lines valueLines(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return {*s};
  if (auto l = std::get_if<Lines>(&v)) return *l;
  if (auto b = std::get_if<Bytes>(&v)) return {hexBytes(*b)};
  return valueLines(std::get<Deref>(v).read());
}

bool isWord(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Replaces each "{{name}}" by the text of attribute `name` (left as it is when there is
// none) in one pass, so inserted texts are never expanded again, and removes every named
// attribute.
std::string fillPlaceholders(std::string_view msg, Attrs& attrs) {
  std::string out;
  std::vector<std::string> named;
  size_t i = 0;
  while (i < msg.size()) {
    if (msg.compare(i, 2, "{{") == 0) {
      size_t j = i + 2;
      while (j < msg.size() && isWord(msg[j])) ++j;
      if (j > i + 2 && msg.compare(j, 2, "}}") == 0) {
        std::string name(msg.substr(i + 2, j - i - 2));
        auto it = attrs.find(name);
        if (it != attrs.end()) {
          out += join(valueLines(it->second));
        } else {
          out += msg.substr(i, j + 2 - i);
        }
        named.push_back(std::move(name));
        i = j + 2;
        continue;
      }
    }
    out += msg[i++];
  }
  for (const auto& name : named) attrs.erase(name);
  return out;
}

// --- time -------------------------------------------------------------------------------

std::string timeText(const std::tm& tm, const char* format) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string entryStamp(system_clock::time_point t) {
  const LocalNanos lt = LocalTimeOf(t);
  return timeText(lt.tm, "%Y%m%d_%H%M%S") + Sprintf(".%03d", lt.nanos / 1000000) +
         ZoneText(lt.tm, false);
}

// --- entry format -----------------------------------------------------------------------

// Lines of a classic hex dump: offset, sixteen bytes in two groups, printable characters.
Lines hexDump(const Bytes& b) {
  Lines lines;
  for (size_t at = 0; at < b.size(); at += 16) {
    std::string line = Sprintf("%08x  ", at);
    std::string chars;
    for (size_t k = 0; k < 16; ++k) {
      if (at + k < b.size()) {
        uint8_t c = b[at + k];
        line += Sprintf("%02x ", c);
        chars += c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
      } else {
        line += "   ";
      }
      if (k == 7) line += ' ';
    }
    lines.push_back(line + " |" + chars + "|");
  }
  return lines;
}

class EntryWriter {
 public:
  explicit EntryWriter(const Writer& w) : w_(w) {}
  bool put(const std::string& text) {
    if (!err_) err_ = w_(text);
    return !err_;
  }
  bool block(const std::string& head, const Lines& lines, const char* indent) {
    if (!put(head + "|\n")) return false;
    for (const auto& l : lines)
      if (!put(indent + l + "\n")) return false;
    return true;
  }
  bool attr(const std::string& name, const Value& v) {
    const std::string head = "  " + name + ": ";
    if (auto s = std::get_if<std::string>(&v)) return put(head + *s + "\n");
    if (auto l = std::get_if<Lines>(&v)) return block(head, *l, "    ");
    if (auto b = std::get_if<Bytes>(&v)) return block(head, hexDump(*b), "    ");
    return attr(name, std::get<Deref>(v).read());
  }
  std::error_code error() const { return err_; }

 private:
  const Writer& w_;
  std::error_code err_;
};

// --- call stacks ------------------------------------------------------------------------

// The logger's own sources, however the including code spelled their directory.
bool loggerFile(std::string_view file) {
  for (std::string_view own : {"logger/logger.h", "logger/logger.cc", "logger/rotated.cc"}) {
    if (file == own || (file.ends_with(own) && file[file.size() - own.size() - 1] == '/'))
      return true;
  }
  return false;
}

// Frames of the logger and of the run-time system: shared system libraries (C library, C++
// runtime, thread start), code without line information, and library headers.
bool ownOrRuntimeFrame(const SourceFrame& f) {
  return !f.program || f.file.empty() || f.file.starts_with("/usr/include/") || loggerFile(f.file);
}

// Makes `path` ("" is ".") absolute, creates it and proves that files can be made in it.
std::string checkPath(const std::string& path) {
  std::string dir = detail::makeDir(path.empty() ? "." : path);
  std::string probe = dir + "/.kelp_permission_XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + probe);
  ::close(fd);
  ::unlink(probe.c_str());
  return dir;
}

}  // namespace

// --- conversions ------------------------------------------------------------------------

Value CleanText(std::string_view text) {
  Lines lines = cleanLines(text);
  if (lines.size() == 1) return std::move(lines[0]);
  return lines;
}

namespace detail {

std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // Shortest digits; the exponent form below 1e-4 and from 1e6 on.
  if (exp < -4 || exp >= 6) {
    return sci.substr(0, e) + Sprintf("e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string formatComplex(double re, double im) {
  std::string i = formatG(im);
  if (i[0] != '+' && i[0] != '-') i = "+" + i;
  return "(" + formatG(re) + i + "i)";
}

std::string formatHex(uint64_t v, int digits) { return Sprintf("%0*x", digits, v); }

std::string formatAddress(const void* p) { return Sprintf("0x%x", reinterpret_cast<uintptr_t>(p)); }

bool debugOn() { return g_debug.load(std::memory_order_relaxed); }

std::string fileStamp(system_clock::time_point t) {
  return timeText(LocalTimeOf(t).tm, "%Y%m%d_%H%M%S");
}

std::string entryText(const LogItem& item) {
  std::string out;
  Flush(item, [&out](std::string_view s) {
    out += s;
    return std::error_code();
  });
  return out;
}

bool isPermission(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::system_error& e) {
    return e.code() == std::errc::permission_denied ||
           e.code() == std::errc::operation_not_permitted;
  } catch (...) {
  }
  return false;
}

Lines callerFrames(size_t max) {
  const void* returns[128];
  Lines frames;
  for (const SourceFrame& f : ResolveStack({returns, CaptureStack(0, returns)})) {
    if (frames.size() >= max) break;
    if (ownOrRuntimeFrame(f)) continue;
    frames.push_back(Sprintf("(%s:%d) %s", f.file, f.line, f.function));
  }
  return frames;
}

void emit(std::string_view message, Attrs attrs) {
  try {
    LogItem item;
    item.Mesg = fillPlaceholders(message, attrs);
    int level = g_trace.load(std::memory_order_relaxed);
    if (auto it = attrs.find("trace"); it != attrs.end()) {
      auto s = std::get_if<std::string>(&it->second);
      if (s && (*s == "0" || *s == "1" || *s == "2")) level = (*s)[0] - '0';
      attrs.erase(it);
    }
    if (level > 0) attrs["callstack"] = callerFrames(level == 1 ? 1 : SIZE_MAX);
    item.Attr = std::move(attrs);
    item.When = system_clock::now();
    if (std::shared_ptr<Handler> h = g_handler->Load()) {
      h->Emit(item);
    } else {
      LogLine(entryText(item));
    }
  } catch (...) {
    // Logging never fails its caller; say what went wrong where the operator looks.
    LogLine("ERROR: kelp: " + ErrorText(std::current_exception()));
  }
}

void replaceAfterPermissionError(rotatedHandler* failed) {
  std::shared_ptr<Handler> current = g_handler->Load();
  if (current.get() != failed) return;
  std::shared_ptr<Handler> next;
  try {
    const char* tmp = std::getenv("TMPDIR");
    next = RotatedHandler(checkPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"), 0, 0);
  } catch (...) {
    LogLine("ERROR: kelp: " + ErrorText(std::current_exception()));
  }
  if (!g_handler->Replace(current, std::move(next))) return;  // replaced meanwhile
  {
    std::lock_guard lock(g_retired_mu);
    g_retired->push_back(current);
  }
  failed->Close();
}

}  // namespace detail

// --- output -----------------------------------------------------------------------------

std::error_code Flush(const LogItem& item, const Writer& w) {
  std::shared_lock lock(item.mu_);
  EntryWriter out(w);
  const std::string head = "- " + entryStamp(item.When) + ": ";
  Lines mesg = cleanLines(item.Mesg);
  if (!(mesg.size() == 1 ? out.put(head + mesg[0] + "\n") : out.block(head, mesg, "  ")))
    return out.error();
  for (const auto& [name, v] : item.Attr) {
    if (name != "callstack" && !out.attr(name, v)) return out.error();
  }
  if (auto it = item.Attr.find("callstack"); it != item.Attr.end()) {
    if (!out.put("  callstack:\n")) return out.error();
    for (const auto& f : valueLines(it->second))
      if (!out.put("  - " + f + "\n")) return out.error();
  }
  return out.error();
}

void stderrHandler::Emit(LogItem& item) {
  item.Lock();
  item.Attr.erase("basename");
  item.Unlock();
  LogLine(detail::entryText(item));
}

void InitLogging(const LogConfig* cfg) {
  LogConfig c;
  if (cfg != nullptr) {
    c = *cfg;
  } else {
    c.debug = true;
  }
  std::shared_ptr<Handler> h = std::make_shared<stderrHandler>();
  if (!c.path.empty()) {
    try {
      h = RotatedHandler(checkPath(c.path), c.split, c.keep);
    } catch (...) {
      auto err = std::current_exception();
      if (c.debug || !detail::isPermission(err)) Raise(ErrorText(err));
      LogLine("ERROR: kelp: " + ErrorText(err) + " (logging to standard error)");
    }
  }
  g_debug.store(c.debug);
  g_trace.store(std::min<int>(c.trace, 2));
  g_handler->Store(std::move(h));  // a replaced handler closes when its last user is done
}

}  // namespace orvo::logger
