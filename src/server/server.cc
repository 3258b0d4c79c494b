#include "server/server.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/failure.h"
#include "core/throw_stack.h"

namespace orvo::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// Each connection stays on the event loop that accepted it: its socket and timer are bound to
// that loop's executor as it is, without the type-erased wrapper around every operation.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;

namespace {

// Runs jobs on a fixed set of threads; refuses jobs beyond `limit` waiting ones.
class WorkerPool {
 public:
  WorkerPool(int threads, size_t limit) : limit_(limit) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { Stop(); }

  bool Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || queue_.size() >= limit_) return false;
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // Drops the waiting jobs and joins the threads after their current job.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Catch(job);  // jobs guard themselves; this keeps the thread alive regardless
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;
};

std::vector<std::unique_ptr<net::io_context>> ioContexts(int threads) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (int i = 0; i < std::max(1, threads); ++i)
    out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

// A client's address as text, an IPv4 client of an IPv6 socket in its IPv4 form.
std::string clientText(net::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  return a.to_string();
}

std::string peerText(const tcp::endpoint& ep) {
  std::string host = clientText(ep.address());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Appends a header field's text as it goes on the wire: line breaks and NULs become blanks
// (a header never carries a line break), and the value loses its surrounding blanks.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  auto safe = [&out](std::string_view text) {
    const size_t from = out.size();
    out.append(text);
    for (size_t i = from; i < out.size(); ++i)
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  safe(name);
  out += ": ";
  safe(value);
  out += "\r\n";
}

// How a body sent in pieces while the handler runs is framed: in chunks (HTTP/1.1), or, for
// HTTP/1.0, as the bytes up to the end of the connection.
enum class Framing { kLength, kChunked, kUntilClose };

// A response ready for the wire: its head (status line, fields, blank line) and its body.
struct Answer {
  std::string head;
  std::string body;
  bool close = false;  // the connection ends after it
};

// The handler's response on the wire: its headers in order but for Connection and
// Transfer-Encoding, then Date when the handler set none, then Content-Length (none for
// statuses without a body; for HEAD the length a GET would have had), then Connection where
// the keep-alive decision needs it. A handler's "Connection: close" ends the connection.
// Other than `kLength`: the head of a body sent in pieces, without its length ("Transfer-
// Encoding: chunked" in its place, or nothing and the connection's end), and no body.
// `room`: a text whose room the head is written into (the connection's previous head).
Answer toAnswer(http::ResponseWriter& w, int version, bool keep_alive, bool head,
                Framing framing = Framing::kLength, std::string room = {}) {
  const bool chunked = framing == Framing::kChunked;
  if (framing == Framing::kUntilClose) keep_alive = false;
  int status = w.status() ? w.status() : 200;
  const auto& fields = w.sent_headers().fields();
  bool bodiless = status < 200 || status == 204 || status == 304;
  bool has_date = false, has_length = false, close = false, first_connection = true;
  for (const auto& [name, value] : fields) {
    if (sameName(name, "Date")) has_date = true;
    if (sameName(name, "Content-Length")) has_length = true;
    if (first_connection && sameName(name, "Connection")) {
      close = sameName(http::TrimSpace(value), "close");
      first_connection = false;
    }
  }
  // HEAD keeps the handler's own length when it wrote no body.
  bool keep_length = head && !bodiless && has_length && w.body().empty();

  Answer a;
  std::string& out = a.head;
  out = std::move(room);
  out.clear();
  out.reserve(256);
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    if (sameName(name, "Connection") || sameName(name, "Transfer-Encoding")) continue;
    if (sameName(name, "Content-Length") && !keep_length) continue;
    appendField(out, name, value);
  }
  if (!has_date) {
    out += "Date: ";
    out += http::HttpDate();
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodiless && !keep_length && framing == Framing::kLength) {
    out += "Content-Length: ";
    out += std::to_string(w.body().size());
    out += "\r\n";
  }
  keep_alive = keep_alive && !close;
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && !bodiless && framing == Framing::kLength) a.body = w.TakeBody();
  a.close = !keep_alive;
  return a;
}

// Appends `data` as one chunk of a chunked body (nothing for no data: an empty chunk ends it).
void appendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char size[20];
  out.append(size, std::snprintf(size, sizeof size, "%zx\r\n", data.size()));
  out.append(data);
  out += "\r\n";
}

}  // namespace

// Requests read and not yet answered. Shared with the pending answers, which may outlive
// the server's other members when the I/O context is torn down.
struct InFlight {
  std::mutex mu;  // with cv: the wait of Shutdown for the count to reach 0
  std::condition_variable cv;
  std::atomic<size_t> count{0};
  std::atomic<bool> draining{false};  // set by Shutdown

  // Held by one request from its complete read until its answer is written or dropped, by a
  // connection that shares the count. Only a draining server is told of the last one: a
  // request costs no lock.
  class Hold {
   public:
    explicit Hold(InFlight* f) : f_(f) { ++f_->count; }
    ~Hold() {
      if (--f_->count != 0 || !f_->draining) return;
      { std::lock_guard lock(f_->mu); }  // the waiter is in its wait or sees the count
      f_->cv.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    InFlight* f_;
  };

  bool Draining() const { return draining; }
};

class Server::Impl {
 public:
  Impl(http::HttpHandler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(options),
        contexts_(ioContexts(options_.io_threads)),
        acceptor_(contexts_.front()->get_executor()),
        retry_(acceptor_.get_executor()) {}

  void listen(const std::string& address, uint16_t port, bool any);
  void start();
  void wait();
  bool shutdown(std::chrono::milliseconds grace);
  void stop();
  void fail(std::string text);

  // Runs the handler for one request under the request boundary.
  void serve(http::ResponseWriter& w, http::Request& r) {
    try {
      handler_(w, r);
    } catch (const std::exception& e) {
      std::string frames = ThrowStack(dynamic_cast<const void*>(&e));
      LogLine(frames.empty() ? std::string(e.what()) : std::string(e.what()) + "\n" + frames);
      w.Reset();
      http::PlainError(w, "Internal Server Error", 500);
    } catch (...) {
      LogLine("unknown failure");
      w.Reset();
      http::PlainError(w, "Internal Server Error", 500);
    }
  }

  const ServerOptions& options() const { return options_; }
  http::RouteTraits route(const http::Request& head) const {
    if (!options_.route_of) return {options_.body_limit, false};
    http::RouteTraits traits = options_.route_of(head);
    traits.body_limit = std::min(options_.body_limit, traits.body_limit);
    return traits;
  }

  // An open connection, counted from its acceptance until its session ends.
  class Slot {
   public:
    Slot(Impl& server, std::string client, bool trusted)
        : server_(server), client_(std::move(client)), trusted_(trusted) {}
    ~Slot() { server_.release(client_, trusted_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    Impl& server_;
    std::string client_;
    bool trusted_;
  };
  // Counts a new connection of `client` (its address) when the limits admit it.
  std::unique_ptr<Slot> admit(const std::string& client);
  WorkerPool& pool() { return *pool_; }
  const std::shared_ptr<InFlight>& inFlight() const { return in_flight_; }

  uint16_t port_ = 0;

 private:
  void accept();

  http::HttpHandler handler_;
  ServerOptions options_;

  // The connections open, counted by `Slot`s. Declared before the event loops: tearing those
  // down ends the sessions they still hold.
  void release(const std::string& client, bool trusted);
  // The connections one client may hold.
  size_t capOf(bool trusted) const;
  std::mutex clients_mu_;
  size_t connections_ = 0;  // guarded by clients_mu_
  size_t untrusted_ = 0;    // guarded by clients_mu_; the connections of untrusted clients
  struct Client {
    size_t open = 0;
    bool told = false;  // its refusal is logged once until it falls below the cap
  };
  std::unordered_map<std::string, Client> clients_;  // guarded by clients_mu_

  // One event loop per I/O thread, each run by its thread alone: a connection stays on the
  // loop that accepted it, so its steps need no strand and the threads share no queue.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  size_t next_context_ = 0;  // only touched by the accept chain
  tcp::acceptor acceptor_;   // with retry_, touched on the first loop only once started
  net::steady_timer retry_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::thread> io_threads_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  std::chrono::milliseconds retry_delay_{0};
  bool at_limit_ = false;  // only touched by the accept chain, which runs one step at a time

  std::mutex mu_;
  std::condition_variable cv_;
  std::exception_ptr failure_;  // guarded by mu_
  bool stopped_ = false;        // guarded by mu_
};

namespace {

// One connection: reads a request, hands it to a worker, writes the response, repeats
// while the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, Server::Impl& server, std::unique_ptr<Server::Impl::Slot> slot)
      : slot_(std::move(slot)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        in_flight_(server.inFlight()),
        server_(server) {
    beast::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("0.0.0.0:0") : peerText(peer);
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes are tried at once (see `send`); the operations of the event loop are unaffected.
    socket_.non_blocking(true, ec);
  }

  void start() {
    net::dispatch(socket_.get_executor(),
                  beast::bind_front_handler(&Session::readHeader, shared_from_this()));
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The connection has one deadline, for the step under way (a head, a body, an answer, the
  // wait before closing); when it passes, the connection is closed, which ends the step. Its
  // timer is armed lazily: a deadline later than the armed time waits for that time and then
  // for the rest, so that a kept-alive connection, whose every step pushes its deadline on,
  // costs no timer operation per request.
  void expiresAt(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!armed_ || deadline < armed_at_) arm(deadline);
  }
  void expiresAfter(Clock::duration after) { expiresAt(Clock::now() + after); }
  // While a handler runs on a worker and nothing is sent or read.
  void noDeadline() { deadline_ = Clock::time_point::max(); }

  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);  // a wait armed for later ends with operation_aborted
    // The timer does not keep the connection: it ends with its last read or write.
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->onTimer();
    });
  }

  void onTimer() {
    armed_ = false;
    if (!socket_.is_open() || deadline_ == Clock::time_point::max()) return;
    if (deadline_ > Clock::now()) return arm(deadline_);
    close();
  }

  void readHeader() {
    parser_.emplace();
    parser_->body_limit(server_.options().body_limit);
    parser_->header_limit(static_cast<uint32_t>(server_.options().header_limit));
    // The head within its own deadline, idle wait included, and the whole request within the
    // read timeout: a client that trickles its bytes cannot hold the connection for longer.
    const auto now = Clock::now();
    read_deadline_ = now + server_.options().read_timeout;
    expiresAt(now + std::min(server_.options().head_timeout, server_.options().read_timeout));
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // The head is judged before a byte of the body is read: a bad target is refused, and so is
  // a declared length over the route's limit; a chunked body stops at that limit.
  void onHeader(beast::error_code ec, size_t) {
    if (ec) return failed(ec);
    auto& req = parser_->get();
    // The request served last on this thread lends its object, and the room of its texts.
    if (spare_) {
      request_ = std::move(spare_);
      request_->Clear();
    } else {
      request_ = std::make_shared<http::Request>();
    }
    if (!fill(*request_, req)) return reject(400);
    route_ = server_.route(*request_);
    if (auto length = parser_->content_length(); length && *length > route_.body_limit)
      return route_.guard_refuses ? serveUnread() : reject(413);
    parser_->body_limit(route_.body_limit);
    expiresAt(read_deadline_);
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    // A request without a body (most of them) is complete with its head.
    if (parser_->is_done()) return onRead({}, 0);
    bhttp::async_read(socket_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return failed(ec);
    auto req = std::move(request_);
    auto& msg = parser_->get();
    req->body = std::move(msg.body());
    bool keep_alive = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    parser_.reset();
    dispatch(std::move(req), keep_alive, head);
  }

  // A request whose guard refuses it from its head, with a body over what such a request may
  // bring: served without its body, which is never read, and the connection closed after.
  void serveUnread() {
    unread_ = true;
    auto req = std::move(request_);
    req->body_unread = true;
    bool head = parser_->get().method() == bhttp::verb::head;
    parser_.reset();
    dispatch(std::move(req), false, head);
  }

  // Runs the handler of a request read as far as it will be, on this thread or a worker.
  void dispatch(std::shared_ptr<http::Request> req, bool keep_alive, bool head) {
    hold_.emplace(in_flight_.get());
    if (route_.immediate) {
      send(serve(*req, keep_alive, head, false, std::move(answer_.head)));
      if (req.use_count() == 1) spare_ = std::move(req);
      return;
    }
    noDeadline();
    bool queued =
        server_.pool().Submit([self = shared_from_this(), req = std::move(req), keep_alive, head] {
          net::post(self->socket_.get_executor(),
                    [self, answer = self->serve(*req, keep_alive, head, true)]() mutable {
                      self->send(std::move(answer));
                    });
        });
    if (!queued) {
      hold_.reset();
      reject(503);
    }
  }

  // Runs the handler and puts its response in wire form; on any thread. On a worker, an
  // HTTP/1.1 handler may flush its response early (`ResponseWriter::Flush`): the head and each
  // piece go out as chunks while it runs, and the answer is the last chunk and the end. A
  // response that broke after a flush is cut off: the connection closes without the end.
  Answer serve(http::Request& req, bool keep_alive, bool head, bool on_worker = false,
               std::string room = {}) {
    http::ResponseWriter w;
    bool close = false;  // decided by the head of a flushed response
    const Framing framing = req.version >= 11 ? Framing::kChunked : Framing::kUntilClose;
    // Each piece sent early, as a chunk or as it stands.
    auto piece = [framing](std::string& out, std::string_view data) {
      if (framing == Framing::kChunked)
        appendChunk(out, data);
      else
        out.append(data);
    };
    if (on_worker && !head) {
      w.SetSender([&](http::ResponseWriter& w, std::string body) {
        std::string out;
        if (!w.flushed()) {
          Answer a = toAnswer(w, req.version, keep_alive && !server_.inFlight()->Draining(), false,
                              framing);
          out = std::move(a.head);
          close = a.close;
        }
        piece(out, body);
        return sendNow(std::move(out));
      });
    }
    server_.serve(w, req);
    if (!w.flushed())
      return toAnswer(w, req.version, keep_alive && !server_.inFlight()->Draining(), head,
                      Framing::kLength, std::move(room));
    Answer a;
    a.close = close || w.broken();
    if (!w.broken()) {
      piece(a.body, w.body());
      if (framing == Framing::kChunked) a.body += "0\r\n\r\n";
    }
    return a;
  }

  // Writes `data` from a worker while the handler runs and waits until it is written; false
  // when the write fails or the connection is torn down. The write timeout bounds the wait.
  bool sendNow(std::string data) {
    // The response as a whole keeps the minimum rate once the write timeout has passed.
    if (sent_early_ == 0) sending_since_ = std::chrono::steady_clock::now();
    sent_early_ += data.size();
    const auto deadline = sending_since_ + sendAllowance(sent_early_);
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> written = done->get_future();
    net::post(socket_.get_executor(), [self = shared_from_this(), done, deadline,
                                       data = std::make_shared<std::string>(std::move(data))] {
      self->expiresAt(deadline);
      net::async_write(self->socket_, net::buffer(*data),
                       [self, done, data](beast::error_code ec, size_t) {
                         self->noDeadline();
                         done->set_value(!ec);
                       });
    });
    if (written.wait_until(deadline + std::chrono::seconds(5)) != std::future_status::ready)
      return false;
    try {
      return written.get();
    } catch (const std::future_error&) {  // dropped with the I/O loop
      return false;
    }
  }

  // How long a response of `bytes` may take: the write timeout, and the time it takes at the
  // minimum rate on top.
  std::chrono::steady_clock::duration sendAllowance(size_t bytes) const {
    const ServerOptions& o = server_.options();
    auto at_rate = o.min_send_rate ? std::chrono::milliseconds(bytes * 1000 / o.min_send_rate)
                                   : std::chrono::milliseconds(0);
    return o.write_timeout + at_rate;
  }

  // Writes an answer; the request stays counted in flight until it is written.
  void send(Answer answer) {
    answer_ = std::move(answer);
    if (sent_early_ == 0) {
      expiresAfter(sendAllowance(answer_.head.size() + answer_.body.size()));
    } else {  // the end of a response sent in pieces
      sent_early_ += answer_.body.size();
      expiresAt(sending_since_ + sendAllowance(sent_early_));
      sent_early_ = 0;
    }
    std::array<net::const_buffer, 2> buffers{net::buffer(answer_.head), net::buffer(answer_.body)};
    // Most answers fit in the socket's send buffer: written at once, without an operation of
    // the event loop; the rest, if any, when the client takes it. What follows a written
    // answer waits for the loop's next turn, by when the client may have sent its next
    // request: a read right away would mostly find nothing yet.
    beast::error_code ec;
    size_t written = socket_.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      written = 0;
    }
    if (ec || written == net::buffer_size(buffers)) {
      net::post(socket_.get_executor(), [self = shared_from_this(), ec] { self->sent(ec); });
      return;
    }
    beast::buffers_suffix<decltype(buffers)> rest(buffers);
    rest.consume(written);
    net::async_write(socket_, rest,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->sent(ec); });
  }

  // The answer is written (or failed): the next request, or the end.
  void sent(beast::error_code ec) {
    hold_.reset();
    if (ec) return close();
    if (answer_.close) return closeAfterAnswer();
    readHeader();
  }

  // The request as handlers see it, but for the body; false for a target that is neither a
  // path nor the "*" of OPTIONS, and for a request without a Host (HTTP/1.1) or with two.
  bool fill(http::Request& r, const bhttp::request<bhttp::string_body>& msg) {
    const size_t hosts = msg.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
    const auto method = msg.method_string();
    r.method.assign(method.data(), method.size());
    const auto sent = msg.target();
    r.target.assign(sent.data(), sent.size());
    std::string_view target = r.target;
    if (target == "*" && msg.method() == bhttp::verb::options) target = "/";
    if (target.starts_with("http://") || target.starts_with("https://")) {
      target.remove_prefix(target.find("//") + 2);
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (!target.starts_with("/")) return false;
    size_t q = target.find('?');
    r.raw_path.assign(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query.assign(target.substr(q + 1));
    auto path = http::Unescape(r.raw_path, false);
    if (!path) return false;
    r.path = std::move(*path);
    for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.remote_addr = remote_;
    r.version = static_cast<int>(msg.version());
    return true;
  }

  void write(std::shared_ptr<bhttp::response<bhttp::string_body>> res) {
    expiresAfter(server_.options().write_timeout);
    bool close = res->need_eof();
    bhttp::async_write(socket_, *res,
                       [self = shared_from_this(), res, close](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         if (close) return self->closeAfterAnswer();
                         self->readHeader();
                       });
  }

  // A request that cannot be served: a short plain answer, then the connection closes.
  void reject(int status) {
    unread_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::date, http::HttpDate());
    res->body() = std::to_string(status) + " " + std::string(http::StatusText(status));
    res->keep_alive(false);
    res->prepare_payload();
    write(res);
  }

  void failed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return reject(431);
    if (ec == bhttp::error::body_limit) return route_.guard_refuses ? serveUnread() : reject(413);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return reject(400);
    close();  // end of stream, timeout, reset: nothing to answer
  }

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
  }

  // Ends the connection after its last answer. When the client may still be sending a request
  // that was answered unread (refused, or over a limit), what it sends is taken in and dropped
  // for a short while first: closing on unread bytes resets the connection, and the reset can
  // destroy the answer before the client reads it.
  void closeAfterAnswer() {
    if (!unread_) return close();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    expiresAfter(kLingerTime);
    drain_.resize(16 << 10);
    drainInput(0);
  }

  void drainInput(size_t dropped) {
    socket_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
                              if (ec || dropped + n > kLingerBytes) return self->close();
                              self->drainInput(dropped + n);
                            });
  }

  static constexpr auto kLingerTime = std::chrono::seconds(2);
  static constexpr size_t kLingerBytes = 64u << 20;

  std::unique_ptr<Server::Impl::Slot> slot_;
  Socket socket_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the step under way
  bool armed_ = false;                                     // the timer waits until armed_at_
  Clock::time_point armed_at_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<http::Request> request_;  // the head read so far, until its body is complete
  std::shared_ptr<http::Request> spare_;    // the last one served on the I/O thread, for reuse
  http::RouteTraits route_;                 // of the request being read
  std::chrono::steady_clock::time_point read_deadline_;  // of the request being read
  // A response sent in pieces: when its first piece went out and the bytes sent so far. Set
  // by the worker running its handler, read by the I/O thread only once that has returned.
  std::chrono::steady_clock::time_point sending_since_;
  size_t sent_early_ = 0;
  const std::shared_ptr<InFlight> in_flight_;  // the server's, counted by hold_
  std::optional<InFlight::Hold> hold_;         // from a complete read until the answer is written
  Answer answer_;                              // being written
  bool unread_ = false;  // the client may still be sending a request it got its answer for
  std::string drain_;    // what it sends then, dropped
  Server::Impl& server_;
  std::string remote_;
};

}  // namespace

void Server::Impl::listen(const std::string& address, uint16_t port, bool any) {
  auto raise = [&](const beast::error_code& ec, std::string_view step) {
    Raisef("listen tcp %s:%d: %s: %s", any ? "" : address, port, step, ec.message());
  };
  beast::error_code ec;
  tcp::endpoint ep;
  if (any) {
    ep = tcp::endpoint(tcp::v6(), port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) {  // no IPv6 on this host
      ep = tcp::endpoint(tcp::v4(), port);
      acceptor_.open(ep.protocol(), ec);
    } else {
      acceptor_.set_option(net::ip::v6_only(false), ec);
    }
  } else {
    auto addr = net::ip::make_address(address, ec);
    if (ec) raise(ec, "address");
    ep = tcp::endpoint(addr, port);
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) raise(ec, "socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) raise(ec, "bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) raise(ec, "listen");
  port_ = acceptor_.local_endpoint().port();
}

void Server::Impl::start() {
  if (!acceptor_.is_open()) Raise("server: Start() before Listen()");
  pool_ = std::make_unique<WorkerPool>(options_.workers, options_.queue_limit);
  for (auto& ioc : contexts_) work_.push_back(net::make_work_guard(*ioc));
  accept();
  for (auto& ioc : contexts_)
    io_threads_.emplace_back([&ioc = *ioc] {
      while (true) {
        // A failure escaping a handler of the I/O loop is logged; the loop goes on.
        auto err = Catch([&ioc] { ioc.run(); });
        if (!err) return;
      }
    });
}

void Server::Impl::accept() {
  // A completion queued behind the close of a draining server finds the acceptor closed.
  if (!acceptor_.is_open()) return;
  net::io_context& loop = *contexts_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  acceptor_.async_accept(loop.get_executor(), [this](beast::error_code ec, Socket s) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      retry_delay_ = std::chrono::milliseconds(0);
      beast::error_code peer_ec;
      auto peer = s.remote_endpoint(peer_ec);
      if (auto slot = admit(peer_ec ? std::string() : clientText(peer.address()))) {
        std::make_shared<Session>(std::move(s), *this, std::move(slot))->start();
      } else {
        beast::error_code ignored;
        s.close(ignored);
      }
      return accept();
    }
    // Out of descriptors or memory, or a connection aborted before it was taken: wait a
    // little and go on, as these pass. Anything else ends the server.
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec == net::error::connection_aborted ||
        ec.value() == ENFILE) {
      retry_delay_ = std::min(std::chrono::milliseconds(1000),
                              std::max(std::chrono::milliseconds(5), retry_delay_ * 2));
      Logf("http: accept error: %s; retrying in %dms", ec.message(), retry_delay_.count());
      retry_.expires_after(retry_delay_);
      retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    fail(Sprintf("accept tcp :%d: %s", port_, ec.message()));
  });
}

size_t Server::Impl::capOf(bool trusted) const {
  if (options_.client_connections == 0) return SIZE_MAX;
  return trusted ? std::max(options_.client_connections, options_.max_connections / 4)
                 : options_.client_connections;
}

std::unique_ptr<Server::Impl::Slot> Server::Impl::admit(const std::string& client) {
  const bool trusted = options_.trusted_client && options_.trusted_client(client);
  std::lock_guard lock(clients_mu_);
  // Untrusted clients together leave the reserve to the trusted ones.
  const size_t reserve = std::min(options_.trusted_reserve, options_.max_connections);
  if (connections_ >= options_.max_connections ||
      (!trusted && untrusted_ >= options_.max_connections - reserve)) {
    if (!at_limit_)
      Logf("http: %d connections open; refusing new ones%s until some close", connections_,
           trusted ? "" : " of untrusted clients");
    at_limit_ = true;
    return nullptr;
  }
  at_limit_ = false;
  Client& c = clients_[client];
  if (c.open >= capOf(trusted)) {
    if (!c.told)
      Logf("http: client %s has %d connections open; refusing its new ones until some close",
           client, c.open);
    c.told = true;
    return nullptr;
  }
  ++c.open;
  ++connections_;
  if (!trusted) ++untrusted_;
  return std::make_unique<Slot>(*this, client, trusted);
}

void Server::Impl::release(const std::string& client, bool trusted) {
  std::lock_guard lock(clients_mu_);
  --connections_;
  if (!trusted) --untrusted_;
  auto it = clients_.find(client);
  if (--it->second.open == 0) {
    clients_.erase(it);
  } else if (it->second.open < capOf(trusted)) {
    it->second.told = false;
  }
}

void Server::Impl::fail(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::make_exception_ptr(Error(std::move(text)));
  }
  cv_.notify_all();
}

void Server::Impl::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return failure_ || stopped_; });
  if (failure_ && !stopped_) std::rethrow_exception(failure_);
}

bool Server::Impl::shutdown(std::chrono::milliseconds grace) {
  in_flight_->draining = true;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  });
  std::unique_lock lock(in_flight_->mu);
  return in_flight_->cv.wait_for(lock, grace, [this] { return in_flight_->count == 0; });
}

void Server::Impl::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  work_.clear();
  for (auto& ioc : contexts_) ioc->stop();
  for (auto& t : io_threads_)
    if (t.joinable()) t.join();
  // No I/O thread runs any more: the acceptor and the timer can be touched directly.
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  if (pool_) pool_->Stop();
}

Server::Server(http::HttpHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Stop(); }

void Server::Listen(uint16_t port) { impl_->listen("", port, true); }
void Server::Listen(const std::string& address, uint16_t port) {
  impl_->listen(address, port, false);
}
uint16_t Server::port() const { return impl_->port_; }
void Server::Start() { impl_->start(); }
void Server::Wait() { impl_->wait(); }
bool Server::Shutdown(std::chrono::milliseconds grace) { return impl_->shutdown(grace); }
void Server::Stop() { impl_->stop(); }

void Serve(uint16_t port, http::HttpHandler handler, ServerOptions options) {
  Server server(std::move(handler), options);
  server.Listen(port);
  server.Start();
  server.Wait();
}

}  // namespace orvo::server
