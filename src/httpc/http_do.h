#pragma once
// The client of the outside JSON services (user management, the device hub, the base
// stations' schedulers, peer instances). They all answer with one envelope:
//   {"code": 200, "data": <any JSON>, "mesg": "<text>"}
// where "code" is 200 on success and an HTTP-like error code otherwise.
//
//   users::User user;
//   auto [code, mesg] = httpc::httpDo("GET", addr, "/api/um/token/verify", {{"t", {token}}},
//   &user);
//
// Every call builds its own request with an overall timeout of 9 s and may run concurrently
// with others. Failures (a bad address, an unreachable peer, a timeout, an HTTP status other
// than 200, a reply body over the reply limit, a body that is not JSON where JSON is needed)
// are raised. Redirects are never followed: a 3xx status fails like any other, so that no
// log-in is sent on to an address the caller did not name. Error texts name the method,
// scheme, host, port and path of the request, never its query or body, so that tokens and
// passwords sent to a peer never reach a log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/http.h"

namespace orvo::httpc {

// The largest reply body a request accepts unless its caller says otherwise (the
// configuration's `reply_limit` does): 16 MiB.
inline constexpr uint64_t kReplyLimit = 16 << 20;

// JSON values keep their members in the order they were set, as everywhere in the system.
using Json = nlohmann::ordered_json;
using http::Values;

// The code and message of a peer's envelope.
struct PeerReply {
  int code = 0;
  std::string mesg;
};

// Where `httpDo` puts the "data" of an envelope whose code is 200.
//   Holder()             no holder: "data" is ignored
//   Holder(&text)        a text holder: "data" must be a JSON string; a body that is not
//                        JSON at all is stored in it as it stands
//   Holder(&value)       any other type, decoded with its `from_json(const Json&, T&)`
class Holder {
 public:
  Holder() = default;
  Holder(std::string* text) : text_(text) {}
  template <class T>
  requires(!std::is_same_v<T, std::string>) Holder(T* value)
      : decode_([value](const Json& data) {
          if constexpr (std::is_same_v<T, Json>) {
            *value = data;
          } else {
            data.get_to(*value);
          }
        }) {}

 private:
  friend PeerReply httpDo(std::string_view, std::string_view, std::string_view, const Values&,
                          Holder, uint64_t);
  std::string* text_ = nullptr;
  std::function<void(const Json&)> decode_;
};

// Sends one request to the service at `addr` and reads its envelope.
//
// `addr` gets "http://" in front unless it starts with "http://" or "https://" (any letter
// case); only its scheme, host and port are used, the request's path is `path`. GET and
// DELETE send `form` as the query, POST as the body (URL-encoded, names in sorted order);
// any other method raises "TrellService: method '<method>' not supported". Content-Type is
// application/x-www-form-urlencoded for every method.
//
// An HTTP status other than 200 raises its status line ("500 Internal Server Error"; a
// redirect raises "302 Found" and the like). A body that is not a JSON envelope returns code
// 0 and no message when there is no holder or a text holder (which then receives the body),
// and raises "API reply is not JSON" otherwise.
// The holder is filled only when the code is 200 and "data" is present and not null; a
// "data" that does not decode into it raises. Returns "code" and "mesg" (0 and "" when
// absent).
// A reply body over `reply_limit` bytes raises as `SendRequest` says.
PeerReply httpDo(std::string_view method, std::string_view addr, std::string_view path,
                 const Values& form = {}, Holder holder = {}, uint64_t reply_limit = kReplyLimit);

// One request of the lower-level client, which `httpDo` and the replication peers share.
struct ClientRequest {
  std::string method = "GET";  // GET and POST, or any other sent as it stands
  std::string url{};           // absolute, http or https
  std::string body{};          // sent for POST, and for other methods but GET when not empty
  std::string contentType{};   // empty: no Content-Type header
  std::vector<std::string> headers{};       // further header lines, "Name: value"
  std::chrono::milliseconds timeout{9000};  // for the whole exchange
  uint64_t reply_limit = kReplyLimit;       // the largest reply body accepted, in bytes
};

struct ClientResponse {
  long status = 0;
  std::string statusLine;  // "HTTP/1.1 500 Internal Server Error", of the last response
  std::string body;
};

// Sends one request on the calling thread's connection handle, which stays open between
// calls so that repeated requests to one peer reuse their connection; a task that keeps to
// its thread thus keeps its connection. Any HTTP status is returned, 3xx included: redirects
// are never followed. A bad URL, a transport failure, the end of the timeout or a reply body
// over the request's `reply_limit` (the transfer stops there) raises
// "<method> <scheme>://<host>[:<port>]<path>: <why>" (never the query or credentials, which
// may carry secrets); the reply body's <why> is "reply larger than <limit> bytes".
ClientResponse SendRequest(const ClientRequest& request);

// "500 Internal Server Error": the status and reason of the response's status line, with the
// standard reason phrase when the line carries none.
std::string StatusText(const ClientResponse& response);

// `form` URL-encoded with its names in sorted order ("a=1&b=x+y"), as `httpDo` sends it.
std::string EncodeForm(const Values& form);

// The member of JSON object `object` named `key` without regard to letter case (the last one
// when several match), or null when there is none or `object` is no object. Peers' records
// are read with it.
const Json* Member(const Json& object, std::string_view key);

}  // namespace orvo::httpc
