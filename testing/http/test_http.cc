/*
 * Runs real HTTP exchanges over loopback for tests, either through libcurl or through a plain
 * socket that sends its bytes as they are. TestServer listens and starts in its constructor, so
 * its port can be used at once, and its Get and Fetch end in the free Fetch. There the callbacks
 * fill an HttpResult while curl_easy_perform runs. A failed transfer raises, while an HTTP error
 * status is an ordinary result.
 */
#include "testing/http/test_http.h"

#include <curl/curl.h>

#include <boost/asio.hpp>
#include <memory>

#include "core/failure.h"

namespace orvo::testing {

namespace {

// libcurl may deliver a body in several pieces, hence the append; returning any other count than
// the one received would abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  auto* result = static_cast<HttpResult*>(out);
  // libcurl passes one complete header line per call, not null-terminated. "Content-Type:
  // text/plain" is stored as that name and "text/plain"; the blank line that ends the headers has
  // no colon and is dropped.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    result->header = http::Headers();  // a new response (after 100 Continue) starts over
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    result->header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

TestServer::TestServer(http::HttpHandler handler, server::ServerOptions options)
    : server_(std::move(handler), options) {
  server_.Listen("127.0.0.1", 0);
  server_.Start();
}

HttpResult Fetch(uint16_t port, const HttpCall& call) {
  // The static makes the global setup run once, before the first handle exists, even when several
  // threads fetch at the same time.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  HttpResult result;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + call.path;
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Sends paths such as "/a/../b" unchanged; libcurl would otherwise resolve the dots before the
  // server sees them.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result);
  // NOBODY tells libcurl that no body follows; with only the method name changed it would wait for
  // the announced length.
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!call.body.empty() || call.method == "POST") {
      // libcurl does not copy this data, so call.body must live until the transfer ends. The
      // explicit size lets a body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    // POSTFIELDS turns the request into a POST; this sets the wanted verb on top, so a PUT with a
    // body goes out as PUT.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // The list must outlast the transfer, and is freed before the line that may raise.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) Raisef("%s %s: %s", call.method, url, curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

// The qualified name is needed because the member Fetch hides the free function.
HttpResult TestServer::Fetch(const HttpCall& call) const { return testing::Fetch(port(), call); }

HttpResult TestServer::Get(const std::string& path, std::vector<std::string> headers) const {
  return Fetch(HttpCall{"GET", path, std::move(headers), {}});
}

std::string RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(socket, net::buffer(bytes.data(), bytes.size()));
  std::string out;
  char buf[4096];
  std::function<void()> readMore = [&] {
    socket.async_read_some(net::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      // Bytes are kept before the error is looked at; on end of stream n is 0 and no further read
      // is queued.
      out.append(buf, n);
      if (!ec) readMore();
    });
  };
  readMore();
  // Returns as soon as no read is pending, that is after a close or error, or at the timeout. The
  // connect and write above block and are not covered by it.
  ioc.run_for(timeout);
  return out;
}

}  // namespace orvo::testing
