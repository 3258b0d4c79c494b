#pragma once
// The request and response of one HTTP exchange, independent of the server underneath.
// Every handler of the system (the endpoint framework, the front end, the fakes of outside
// services in tests) is a `HttpHandler` over these two types. A response is collected in
// memory and sent by the server once the handler returns, unless the handler flushes it on the
// way (`ResponseWriter::Flush`): then it goes out in pieces while it is made.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::http {

// Header fields in their order of arrival; names compare without regard to letter case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, one per header line, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // No fields, keeping the room for the next message's.
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query string or URL-encoded form fields: name to values, in order of arrival.
using Values = std::map<std::string, std::vector<std::string>>;

// One request as the server received it.
struct Request {
  std::string method = "GET";  // upper case as sent: "GET", "POST", ...
  std::string target;          // request target exactly as received ("/a/b?x=1")
  std::string path;            // percent-decoded path ("/a/b")
  std::string raw_path;        // path as sent, still percent-encoded
  std::string raw_query;       // text after "?", still encoded
  Headers header;
  std::string body;
  std::string remote_addr;  // peer "ip:port", IPv6 as "[ip]:port"
  bool tls = false;         // the connection itself is TLS
  int version = 11;         // HTTP version times ten
  // The server left the body unread, as the route asked for a request that its guard refuses
  // (`RouteTraits::guard_refuses`); `body` is empty and the connection closes after the answer.
  bool body_unread = false;

  // Filled by the router: the pattern that matched and its wildcard values (decoded).
  std::string pattern;
  std::map<std::string, std::string> path_values;

  // The request's trace while it is served by an endpoint; its type belongs to the endpoint
  // framework (endpoint/trace.h), which alone sets and reads it.
  std::shared_ptr<void> trace;

  // Every member back to its initial value, keeping the room its texts took, for a server that
  // reads its next request into the same object.
  void Clear();

  // The decoded query fields (malformed fields are skipped).
  Values Query() const;
  // The value of a path wildcard, "" when absent.
  std::string PathValue(const std::string& name) const;
  // Cookies of the Cookie headers as name/value pairs in order (invalid ones skipped).
  std::vector<std::pair<std::string, std::string>> Cookies() const;
};

// Collects a handler's response. The status and the headers are fixed by the first
// `WriteHeader` (or the first `Write`, which implies status 200); later calls of
// `WriteHeader` and later header changes are ignored, as on a wire that has sent them.
class ResponseWriter {
 public:
  // Headers of the response; changes made through a call after the status was written have
  // no effect.
  Headers& Header();
  void WriteHeader(int status);
  void Write(std::string_view data);
  // Write, taking `data` over instead of copying it when nothing was written before.
  void WriteOwned(std::string&& data);

  // The written status, 0 while none is written.
  int status() const { return status_; }
  // Headers as sent: those at the time the status was written (the live map before).
  const Headers& sent_headers() const { return status_ && detached_ ? sent_ : headers_; }
  const std::string& body() const { return body_; }
  // Hands the body over (for the server, once the handler has returned).
  std::string TakeBody() { return std::move(body_); }
  // Forgets the status and the body so that a failure reply can take their place; the
  // headers written so far remain. After a flush the reply can no longer change: the
  // response is marked broken instead, and the server cuts the connection short of the end of
  // the body, so that the client sees an incomplete transfer rather than a complete one.
  void Reset();

  // Sends the response written so far (the head and the body collected, then emptied) and
  // keeps it open for more; the rest follows when the handler returns. Returns false when the
  // client is gone or does not take the data in time: the handler should stop writing. Without
  // a way to send early (a server that collects whole responses, a HEAD request) it does
  // nothing and the body collects in memory as usual.
  bool Flush();
  // Whether a flush sent anything, and whether the response broke after it.
  bool flushed() const { return flushed_; }
  bool broken() const { return broken_; }

  // Sends `body` early and returns whether the client took it; set by a server that can send a
  // response in pieces (chunked). Called with the writer itself so it can read the head.
  using Sender = std::function<bool(ResponseWriter& w, std::string body)>;
  void SetSender(Sender send) { send_ = std::move(send); }

 private:
  Headers headers_;
  // The headers as sent, copied only when the live map may change after the status was
  // written; until then `headers_` holds them.
  Headers sent_;
  bool detached_ = false;
  int status_ = 0;
  std::string body_;
  Sender send_;
  bool flushed_ = false;
  bool broken_ = false;
};

using HttpHandler = std::function<void(ResponseWriter&, Request&)>;

// What the route of a request promises a server before the request is read whole.
struct RouteTraits {
  size_t body_limit = 0;  // bytes of request body the route accepts, at most
  // The handler answers at once from memory: it never waits for a database, a peer, a file
  // or a lock held for long, so it may run on a thread that serves many connections.
  bool immediate = false;
  // Judged from its head, the route's guard will refuse the request unless its body brings
  // what lets it through: `body_limit` is then only a small allowance for such a body, and a
  // larger one is not read at all. The handler runs without it (`Request::body_unread`) to
  // give its refusal, instead of the 413 of a body over the limit.
  bool guard_refuses = false;
};

// Writes `text` and a line end as a plain-text response with `status`.
void PlainError(ResponseWriter& w, std::string_view text, int status);

// The current time (or `unix_seconds`) in the HTTP date format, "Mon, 02 Jan 2006 15:04:05 GMT".
// The current time's text is made once a second per thread.
const std::string& HttpDate();
std::string HttpDate(int64_t unix_seconds);

// Standard reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// Percent-decoding; with `plus_is_space` a "+" is a blank (forms and queries). Returns
// nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space);
// Percent-encodes a path, keeping "/" and unreserved characters.
std::string EscapePath(std::string_view path);

// Parses "a=1&b=2&a=3" into its decoded fields in order; malformed fields are skipped, and
// the first one is described in `error` when given.
std::vector<std::pair<std::string, std::string>> ParseQueryFields(std::string_view text,
                                                                  std::string* error = nullptr);
// The same fields grouped by name.
Values ParseQuery(std::string_view text);

// Surrounding blanks (spaces, tabs, line ends) removed.
std::string_view TrimSpace(std::string_view text);
// ASCII letters lower-cased.
std::string Lower(std::string_view text);

// Characters of a cookie name (an HTTP token) and of a cookie value.
bool IsTokenChar(unsigned char c);
bool IsCookieValueChar(unsigned char c);

// Lower-cased media type of a Content-Type value, parameters dropped ("text/html").
std::string MediaType(std::string_view content_type);
// A parameter of a Content-Type value ("boundary"), unquoted; "" when absent.
std::string MediaParam(std::string_view content_type, std::string_view name);

}  // namespace orvo::http
