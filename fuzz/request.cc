// Whole HTTP requests, sent over a real connection to the server with the router and an
// endpoint behind it: whatever the bytes, the server answers with well-formed responses and
// no failure escapes (a 500 is only the arguments' answer to an unreadable body), no header of the
// answer comes from the request, and a path wildcard never climbs out of its tree.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "endpoint/api.h"
#include "endpoint/router.h"
#include "fuzz.h"
#include "server/server.h"

namespace endpoint = orvo::endpoint;
namespace bhttp = boost::beast::http;

namespace {

bool ClimbsOut(std::string_view rest) {
  for (size_t at = 0; at <= rest.size();) {
    size_t end = std::min(rest.find('/', at), rest.size());
    std::string_view segment = rest.substr(at, end - at);
    if (segment == ".." || segment == ".") return true;
    at = end + 1;
  }
  return false;
}

// The server, started once for the whole run, on a free loopback port.
uint16_t Port() {
  static endpoint::Router* router = [] {
    auto* r = new endpoint::Router;
    r->Handle("/files/{rest...}", [](orvo::http::ResponseWriter& w, orvo::http::Request& req) {
      FUZZ_CHECK(!ClimbsOut(req.PathValue("rest")));
      w.Write(req.PathValue("rest"));
    });
    r->Handle("/static/",
              [](orvo::http::ResponseWriter& w, orvo::http::Request&) { w.Write("static"); });
    auto api = endpoint::New("/api/device/info/{id}");
    api->Handle(endpoint::Handler("*")
                    .WithParams({endpoint::Param::Int("id").IsRequired().ValueGreaterThan(0),
                                 endpoint::Param::Text("name").Default("x")})
                    .Actions({[](endpoint::Args& args, orvo::http::ResponseWriter&,
                                 orvo::http::Request&) -> endpoint::ActionResult {
                      return endpoint::Reply::OK({{"id", args.Get<int64_t>("id")}});
                    }}));
    endpoint::Register(api, {r});
    return r;
  }();
  static orvo::server::Server* server = [] {
    orvo::server::ServerOptions options;
    options.io_threads = 1;
    options.workers = 2;
    options.read_timeout = std::chrono::seconds(5);
    options.header_limit = 8 << 10;
    options.route_of = [](const orvo::http::Request& head) { return router->Traits(head); };
    auto* s = new orvo::server::Server(router->AsHandler(), options);
    s->Listen("127.0.0.1", 0);
    s->Start();
    return s;
  }();
  return server->port();
}

// Sends `bytes`, ends the sending side and reads everything the server answers until it
// closes. A server that neither answers nor closes within 10 s breaks the property.
std::string Exchange(std::string_view bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (a refused request)
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16 << 10];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const bool answered_in_time = poll(&p, 1, 10'000) == 1;
    FUZZ_CHECK(answered_in_time);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Abort instead of a normal close, so that a long run leaves no sockets waiting.
  linger abort_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string answer = Exchange(request);
  if (answer.empty()) return 0;  // nothing complete was sent

  // The first answer: a whole response head (the body of a HEAD answer is not on the wire).
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.skip(request.starts_with("HEAD "));
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(answer), ec);
  FUZZ_CHECK(!ec || ec == bhttp::error::need_more);
  FUZZ_CHECK(parser.is_header_done());
  const auto& res = parser.get();
  const unsigned status = res.result_int();
  // 100 Continue before the answer to a request that expects it; 501 for a method HTTP does not
  // define; 503 when the queue is full; 500 only as the arguments' answer to a body that cannot
  // be read, never from a failure.
  FUZZ_CHECK(status >= 100 && (status <= 501 || status == 503));
  if (status == 500 && !request.starts_with("HEAD "))
    FUZZ_CHECK(res.body().find("\"parseArgs\"") != std::string::npos);
  FUZZ_CHECK(res.find("X-Fuzz-Injected") == res.end());
  if (status == 301) {
    const auto field = res[bhttp::field::location];
    const std::string_view location(field.data(), field.size());
    FUZZ_CHECK(!ClimbsOut(location.substr(0, location.find('?'))));
  }
  return 0;
}
