#include "httpc/http_do.h"

#include <curl/curl.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "core/failure.h"

namespace orvo::httpc {

namespace {

bool hasHttpScheme(std::string_view addr) {
  std::string head = http::Lower(addr.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

void appendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// `addr` without the user credentials it may carry, for error texts.
std::string withoutCredentials(std::string_view addr) {
  size_t scheme = addr.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = addr.find('@', start), slash = addr.find('/', start);
  if (at == std::string_view::npos || at > slash) return std::string(addr);
  return std::string(addr.substr(0, start)) + std::string(addr.substr(at + 1));
}

// A URL handle of libcurl that frees itself.
struct Url {
  Url() : h(curl_url()) {
    if (!h) Raise("out of memory");
  }
  ~Url() { curl_url_cleanup(h); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // The part's text, "" when the URL has none.
  std::string get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(h, part, &text, 0) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
  void set(CURLUPart part, const char* text, std::string_view addr) {
    if (CURLUcode rc = curl_url_set(h, part, text, 0); rc != CURLUE_OK)
      Raisef("invalid address %q: %s", withoutCredentials(addr), curl_url_strerror(rc));
  }

  CURLU* h;
};

// What error texts name: never the query (it may carry a token) nor a user's credentials.
std::string whereOf(const Url& url) {
  std::string port = url.get(CURLUPART_PORT);
  return url.get(CURLUPART_SCHEME) + "://" + url.get(CURLUPART_HOST) +
         (port.empty() ? "" : ":" + port) + url.get(CURLUPART_PATH);
}

// The calling thread's easy handle for one request; its options are cleared again when the
// request ends. Keeping the handle alive between calls lets requests to the same peer reuse
// their connection.
class EasyHandle {
 public:
  EasyHandle() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) Raise("curl_global_init failed");
    });
    thread_local std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) Raise("curl_easy_init failed");
    c_ = handle.get();
  }
  ~EasyHandle() { curl_easy_reset(c_); }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return c_; }

 private:
  CURL* c_;
};

// A reply body being read, up to `limit` bytes.
struct Body {
  std::string& text;
  const uint64_t limit;
  bool over = false;  // the reply went beyond the limit and the transfer was stopped
};

size_t collectBody(char* data, size_t size, size_t n, void* out) {
  Body& body = *static_cast<Body*>(out);
  if (size * n > body.limit - body.text.size()) {
    body.over = true;
    return 0;  // ends the transfer with a write error
  }
  body.text.append(data, size * n);
  return size * n;
}

// Keeps the status line of the last response ("HTTP/1.1 500 Internal Server Error").
size_t collectStatus(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) *static_cast<std::string*>(out) = http::TrimSpace(line);
  return size * n;
}

struct Envelope {
  int code = 0;
  std::string mesg;
  Json data;  // null when absent
};

// The envelope of `body`, or nothing when the body is not one.
std::optional<Envelope> parseEnvelope(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Envelope e;
  if (const Json* code = Member(j, "code"); code && !code->is_null()) {
    if (!code->is_number_integer()) return std::nullopt;
    if (code->is_number_unsigned()) {
      if (code->get<uint64_t>() > INT_MAX) return std::nullopt;
    } else if (code->get<int64_t>() < INT_MIN || code->get<int64_t>() > INT_MAX) {
      return std::nullopt;
    }
    e.code = code->get<int>();
  }
  if (const Json* mesg = Member(j, "mesg"); mesg && !mesg->is_null()) {
    if (!mesg->is_string()) return std::nullopt;
    e.mesg = mesg->get<std::string>();
  }
  if (const Json* data = Member(j, "data")) e.data = *data;
  return e;
}

}  // namespace

std::string EncodeForm(const Values& form) {
  std::string out;
  for (const auto& [name, values] : form) {  // std::map: sorted by name
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      appendEscaped(out, name);
      out += '=';
      appendEscaped(out, value);
    }
  }
  return out;
}

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (name.size() == key.size() && http::Lower(name) == http::Lower(key)) found = &value;
  }
  return found;
}

ClientResponse SendRequest(const ClientRequest& request) {
  const std::string& method = request.method;
  Url url;
  url.set(CURLUPART_URL, request.url.c_str(), request.url);
  std::string where = whereOf(url);

  EasyHandle handle;
  CURL* c = handle.get();
  if (method == "POST" || (method != "GET" && !request.body.empty())) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (method != "GET" && method != "POST")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());

  // No "Expect: 100-continue" for larger bodies: send them at once.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Expect:"),
                                                             curl_slist_free_all);
  if (!headers) Raise("out of memory");
  if (!request.contentType.empty() &&
      !curl_slist_append(headers.get(), ("Content-Type: " + request.contentType).c_str()))
    Raise("out of memory");
  for (const std::string& line : request.headers)
    if (!curl_slist_append(headers.get(), line.c_str())) Raise("out of memory");
  ClientResponse response;
  Body body{response.body, request.reply_limit};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_CURLU, url.h);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatus);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.statusLine);
  CURLcode rc = curl_easy_perform(c);
  if (body.over) Raisef("%s %s: reply larger than %d bytes", method, where, body.limit);
  if (rc != CURLE_OK) Raisef("%s %s: %s", method, where, error[0] ? error : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string StatusText(const ClientResponse& response) {
  std::string_view line = response.statusLine;
  size_t blank = line.find(' ');
  std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  std::string text(http::TrimSpace(rest));
  if (text.find(' ') == std::string::npos) {
    text = std::to_string(response.status);
    if (auto reason = http::StatusText(static_cast<int>(response.status)); !reason.empty())
      text += " " + std::string(reason);
  }
  return text;
}

PeerReply httpDo(std::string_view method, std::string_view addr, std::string_view path,
                 const Values& form, Holder holder, uint64_t reply_limit) {
  std::string base = hasHttpScheme(addr) ? std::string(addr) : "http://" + std::string(addr);
  Url url;
  url.set(CURLUPART_URL, base.c_str(), addr);
  url.set(CURLUPART_PATH, std::string(path).c_str(), addr);
  url.set(CURLUPART_QUERY, nullptr, addr);
  url.set(CURLUPART_FRAGMENT, nullptr, addr);
  std::string where = whereOf(url);
  if (method != "GET" && method != "DELETE" && method != "POST")
    Raisef("TrellService: method '%s' not supported", method);

  ClientRequest request;
  request.reply_limit = reply_limit;
  request.method = std::string(method);
  request.contentType = "application/x-www-form-urlencoded";
  std::string encoded = EncodeForm(form);
  if (method == "POST") {
    request.body = std::move(encoded);
  } else if (!encoded.empty()) {
    url.set(CURLUPART_QUERY, encoded.c_str(), addr);
  }
  request.url = url.get(CURLUPART_URL);
  ClientResponse response = SendRequest(request);
  if (response.status != 200) Raise(StatusText(response));
  std::string& body = response.body;

  std::optional<Envelope> envelope = parseEnvelope(body);
  if (!envelope) {
    if (holder.decode_) Raise("API reply is not JSON");
    if (holder.text_) *holder.text_ = std::move(body);
    return {};
  }
  if (envelope->code == 200 && !envelope->data.is_null() && (holder.text_ || holder.decode_)) {
    try {
      if (holder.text_) {
        *holder.text_ = envelope->data.get<std::string>();
      } else {
        holder.decode_(envelope->data);
      }
    } catch (const std::exception& e) {
      Raisef("%s %s: reply data: %s", method, where, e.what());
    }
  }
  return {envelope->code, std::move(envelope->mesg)};
}

}  // namespace orvo::httpc
