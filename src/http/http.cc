#include "http/http.h"

#include <strings.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace orvo::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsCookieValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  if (fields_.empty()) fields_.reserve(8);  // most messages have a few fields: one allocation
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

void Request::Clear() {
  method = "GET";
  for (std::string* text : {&target, &path, &raw_path, &raw_query, &body, &remote_addr, &pattern})
    text->clear();
  header.Clear();
  tls = false;
  version = 11;
  body_unread = false;
  path_values.clear();
  trace.reset();
}

Values Request::Query() const { return ParseQuery(raw_query); }

std::string Request::PathValue(const std::string& name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(), IsCookieValueChar)) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

Headers& ResponseWriter::Header() {
  if (status_ && !detached_) {
    sent_ = headers_;
    detached_ = true;
  }
  return headers_;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
  detached_ = false;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::WriteOwned(std::string&& data) {
  if (!body_.empty()) return Write(std::string_view(data));
  WriteHeader(200);
  body_ = std::move(data);
}

void ResponseWriter::Reset() {
  if (flushed_) broken_ = true;
  status_ = 0;
  body_.clear();
}

bool ResponseWriter::Flush() {
  if (!send_ || broken_) return !broken_;
  WriteHeader(200);
  if (flushed_ && body_.empty()) return true;
  const bool sent = send_(*this, std::move(body_));  // sees flushed() false the first time
  flushed_ = true;
  body_.clear();
  if (sent) return true;
  broken_ = true;
  send_ = nullptr;
  return false;
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

std::string HttpDate(int64_t unix_seconds) {
  static constexpr char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n);
}

const std::string& HttpDate() {
  thread_local std::time_t made_at = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made_at) {
    text = HttpDate(now);
    made_at = now;
  }
  return text;
}

std::string_view StatusText(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' ||
        c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
        c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQueryFields(std::string_view text,
                                                                  std::string* error) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    auto key = Unescape(field.substr(0, eq), true);
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1), true);
    if (!key || !value) {
      if (error && error->empty()) *error = "invalid URL escape in \"" + std::string(field) + "\"";
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Values ParseQuery(std::string_view text) {
  Values out;
  for (auto& [k, v] : ParseQueryFields(text)) out[k].push_back(std::move(v));
  return out;
}

std::string MediaType(std::string_view content_type) {
  return Lower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

std::string MediaParam(std::string_view content_type, std::string_view name) {
  size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view part = TrimSpace(rest.substr(0, next));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && sameName(TrimSpace(part.substr(0, eq)), name)) {
      std::string_view value = TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

}  // namespace orvo::http
