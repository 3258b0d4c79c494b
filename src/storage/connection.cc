// One connection to the server with its statement cache, the client library's set-up, and the
// failures the client and the server report.

#include <errmsg.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "storage/internal.h"

namespace orvo::storage {

// ---------------------------------------------------------------------------------------
// Client library set-up

void libraryInit() {
  static const bool done = [] {
    Assert(mysql_library_init(0, nullptr, nullptr) == 0, "mysql_library_init failed");
    return true;
  }();
  (void)done;
}

void threadInit() {
  struct Registration {
    Registration() { mysql_thread_init(); }
    ~Registration() { mysql_thread_end(); }
  };
  thread_local Registration reg;
  (void)reg;
}

namespace {

// Errors that mean the link to the server is gone.
bool lostLink(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == 4031 /* MySQL 8: closed for inactivity */;
}

// The node is up but not part of the cluster's primary component (joining, cut off): a Galera
// node answers every statement with this until it has synced.
bool nodeNotReady(unsigned code) { return code == ER_UNKNOWN_COM_ERROR; }

// The error text of a client or server error: server errors carry their number and SQL
// state, client errors (2000 and up) only their message.
std::string errorText(unsigned code, const char* sqlstate, const char* msg) {
  if (code > 0 && code < CR_MIN_ERROR) return Sprintf("Error %d (%s): %s", code, sqlstate, msg);
  return msg;
}

// Errors that mean the server cannot be reached for now: the link is gone, a connect failed, or
// the server takes no more connections.
bool unreachable(unsigned code) {
  return lostLink(code) || nodeNotReady(code) || code == CR_CONN_HOST_ERROR ||
         code == CR_CONNECTION_ERROR || code == ER_CON_COUNT_ERROR;
}

// The second column of the first row of `sql` (a SHOW statement); empty when there is none.
std::string showValue(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return {};
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) return {};
  MYSQL_ROW row = mysql_num_fields(res) > 1 ? mysql_fetch_row(res) : nullptr;
  std::string v = row != nullptr && row[1] != nullptr ? row[1] : "";
  mysql_free_result(res);
  return v;
}

// False for a cluster node that reports itself not ready for statements; true for a ready
// node and for a server that is not a cluster node.
bool readyNode(MYSQL* m) {
  return showValue(m, "SHOW VARIABLES LIKE 'wsrep_on'") != "ON" ||
         showValue(m, "SHOW STATUS LIKE 'wsrep_ready'") != "OFF";
}

[[noreturn]] void raiseError(unsigned code, std::string text, int socket_error = 0) {
  throw DBError(std::move(text), code, socket_error);
}

// RFC 3339 text of a DATETIME, TIMESTAMP or DATE value, read as wall time of the local zone
// or of UTC; the fraction only where non-zero.
std::string rfc3339(const MYSQL_TIME& t, bool utc) {
  if (t.year == 0 && t.month == 0 && t.day == 0) return "0001-01-01T00:00:00Z";
  std::tm tm{};
  tm.tm_year = static_cast<int>(t.year) - 1900;
  tm.tm_mon = static_cast<int>(t.month) - 1;
  tm.tm_mday = static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  long offset = 0;
  if (!utc) {
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);  // normalises a wall time that the zone skips
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  }
  std::string s = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.second_part > 0) {
    std::string frac = Sprintf("%06d", static_cast<int64_t>(t.second_part));
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  if (offset == 0) return s + "Z";
  const char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return s + Sprintf("%c%02d:%02d", sign, offset / 3600, offset % 3600 / 60);
}

// Why a TCP connection to the server fails (ECONNREFUSED, EHOSTUNREACH...), found by dialling
// once more: the client library reports the socket error of its non-blocking connect wrongly.
// 0 when the dial now succeeds or the host is unknown.
int dialFailure(const std::string& host, unsigned port, unsigned timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return 0;
  int err = 0;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const timeval tv{static_cast<time_t>(timeout == 0 ? 10 : timeout), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    ::close(fd);
    if (err == 0) break;
  }
  freeaddrinfo(list);
  return err;
}

// The text of a socket error as the failure shows it: "connection refused".
std::string socketErrorText(int err) {
  std::string text = std::strerror(err);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

constexpr size_t kMaxCachedStatements = 256;
constexpr unsigned long kColumnBuffer = 256;

}  // namespace

// ---------------------------------------------------------------------------------------
// One connection with its statement cache

namespace detail {

std::unique_ptr<Conn> Conn::open(const Pool::Options& o, size_t node) {
  const Pool::Options::Node& n = o.nodes.at(node);
  MYSQL* m = mysql_init(nullptr);
  Assert(m != nullptr, "mysql_init: out of memory");
  std::unique_ptr<Conn> c(new Conn(m, o, node));
  const unsigned proto = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP
  const my_bool report = 1;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  if (o.connect_timeout) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &o.connect_timeout);
  if (o.read_timeout) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &o.read_timeout);
  if (o.write_timeout) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout);
  if (!mysql_real_connect(m, n.host.c_str(), o.user.c_str(), o.pass.c_str(),
                          o.name.empty() ? nullptr : o.name.c_str(), n.port, nullptr, 0)) {
    const unsigned code = mysql_errno(m);
    int dial = 0;
    if (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR)
      dial = dialFailure(n.host, n.port, o.connect_timeout);
    const std::string reason =
        dial != 0 ? socketErrorText(dial) : errorText(code, mysql_sqlstate(m), mysql_error(m));
    raiseError(code, Sprintf("connect to %s: %s", n.addr, reason), dial);
  }
  // With several nodes to choose from, one that is not ready is passed over at once.
  if (o.nodes.size() > 1 && !readyNode(m)) {
    raiseError(ER_UNKNOWN_COM_ERROR,
               Sprintf("connect to %s: the cluster node is not ready for statements", n.addr));
  }
  return c;
}

Conn::~Conn() {
  for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
  mysql_close(m_);
}

bool Conn::alive() const {
  pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

MYSQL_STMT* Conn::execute(std::string_view sql, std::span<const Value> args) {
  MYSQL_STMT* st = prepare(sql, args);
  if (mysql_stmt_param_count(st) != args.size()) {
    fail(sql, args, 0,
         Sprintf("sql: expected %d arguments, got %d", mysql_stmt_param_count(st), args.size()));
  }
  std::vector<MYSQL_BIND> b(args.size());
  std::vector<unsigned long> lens(args.size());
  for (size_t i = 0; i < args.size(); ++i) bindParam(b[i], lens[i], args[i]);
  if (mysql_stmt_bind_param(st, b.data()) || mysql_stmt_execute(st)) stmtFail(st, sql, args);
  return st;
}

Rows Conn::run(std::string_view sql, std::span<const Value> args, Result* res) {
  MYSQL_STMT* st = execute(sql, args);
  Rows out;
  if (mysql_stmt_field_count(st) > 0) {
    if (res == nullptr) {
      fetch(st, sql, args, &out.columns, [&](RowView row) {
        auto& copy = out.rows.emplace_back(row.size());
        for (size_t i = 0; i < row.size(); ++i) {
          if (row[i]) copy[i].emplace(*row[i]);
        }
      });
    } else {
      mysql_stmt_free_result(st);
    }
  }
  if (res != nullptr) {
    res->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    res->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
  }
  return out;
}

void Conn::each(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  MYSQL_STMT* st = execute(sql, args);
  if (mysql_stmt_field_count(st) > 0) {
    fetch(st, sql, args, nullptr, fn);
  } else {
    mysql_stmt_free_result(st);
  }
}

void Conn::command(std::string_view sql) {
  if (mysql_real_query(m_, sql.data(), sql.size()) == 0) return;
  const unsigned code = mysql_errno(m_);
  mark(code);
  raiseError(code, errorText(code, mysql_sqlstate(m_), mysql_error(m_)));
}

void Conn::mark(unsigned code) {
  bad_ = bad_ || code >= CR_MIN_ERROR || lostLink(code) || nodeNotReady(code);
  node_failed_ = node_failed_ || lostLink(code) || nodeNotReady(code);
}

void Conn::ping() {
  if (mysql_ping(m_) == 0) return;
  const unsigned code = mysql_errno(m_);
  mark(code);
  bad_ = true;
  raiseError(code, errorText(code, mysql_sqlstate(m_), mysql_error(m_)));
}

void Conn::commit() {
  if (!mysql_commit(m_)) return;
  const unsigned code = mysql_errno(m_);
  std::string text = errorText(code, mysql_sqlstate(m_), mysql_error(m_));
  mark(code);
  rollback();
  raiseError(code, "commit: " + text);
}

void Conn::rollback() {
  if (mysql_rollback(m_)) bad_ = true;
}

MYSQL_STMT* Conn::prepare(std::string_view sql, std::span<const Value> args) {
  if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) return it->second;
  if (stmts_.size() >= kMaxCachedStatements) {
    for (auto& [text, st] : stmts_) mysql_stmt_close(st);
    stmts_.clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (st == nullptr) fail(sql, args, mysql_errno(m_), mysql_error(m_));
  if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
    const unsigned code = mysql_stmt_errno(st);
    std::string text = errorText(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    mysql_stmt_close(st);
    fail(sql, args, code, text);
  }
  stmts_.emplace(std::string(sql), st);
  return st;
}

void Conn::bindParam(MYSQL_BIND& b, unsigned long& len, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<T*>(&x);
          b.is_unsigned = std::is_same_v<T, uint64_t>;
        } else if constexpr (std::is_same_v<T, double>) {
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&x);
        } else {
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(x.data());
          b.buffer_length = len = x.size();
          b.length = &len;
        }
      },
      v.var());
}

void Conn::fetch(MYSQL_STMT* st, std::string_view sql, std::span<const Value> args,
                 std::vector<std::string>* columns, const RowFn& fn) {
  enum class Kind { kText, kDouble, kFloat, kTime };
  struct Col {
    Kind kind = Kind::kText;
    std::vector<char> text;
    std::string formatted;  // a number or time as text, or a text longer than `text`
    double d = 0;
    float f = 0;
    MYSQL_TIME t{};
    unsigned long len = 0;
    my_bool null = 0;
    my_bool error = 0;
  };
  // Frees the result on every way out, so that a read cut short leaves the connection usable.
  std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_free_result)> result(st, mysql_stmt_free_result);
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(st),
                                                                mysql_free_result);
  if (!meta) stmtFail(result.release(), sql, args);
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<Col> cols(n);
  std::vector<MYSQL_BIND> b(n);
  for (unsigned i = 0; i < n; ++i) {
    if (columns) columns->emplace_back(fields[i].name);
    Col& c = cols[i];
    MYSQL_BIND& x = b[i];
    switch (fields[i].type) {
      case MYSQL_TYPE_DOUBLE:
        c.kind = Kind::kDouble, x.buffer_type = MYSQL_TYPE_DOUBLE, x.buffer = &c.d;
        break;
      case MYSQL_TYPE_FLOAT:
        c.kind = Kind::kFloat, x.buffer_type = MYSQL_TYPE_FLOAT, x.buffer = &c.f;
        break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
        if (opts_.parse_time) {
          c.kind = Kind::kTime, x.buffer_type = MYSQL_TYPE_DATETIME, x.buffer = &c.t;
          break;
        }
        [[fallthrough]];
      default:
        c.text.resize(kColumnBuffer);
        x.buffer_type = MYSQL_TYPE_STRING;
        x.buffer = c.text.data();
        x.buffer_length = c.text.size();
    }
    x.length = &c.len;
    x.is_null = &c.null;
    x.error = &c.error;
  }
  if (mysql_stmt_bind_result(st, b.data())) stmtFail(result.release(), sql, args);
  std::vector<std::optional<std::string_view>> row(n);
  for (;;) {
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) stmtFail(result.release(), sql, args);
    for (unsigned i = 0; i < n; ++i) {
      Col& c = cols[i];
      row[i].reset();
      if (c.null) continue;
      switch (c.kind) {
        case Kind::kDouble:
          c.formatted = FormatFloat(c.d);
          break;
        case Kind::kFloat:
          c.formatted = FormatFloat(c.f, 32);
          break;
        case Kind::kTime:
          c.formatted = rfc3339(c.t, opts_.utc);
          break;
        case Kind::kText:
          if (c.len <= c.text.size()) {
            row[i].emplace(c.text.data(), c.len);
            continue;
          }
          c.formatted.resize(c.len);  // longer than the buffer: read it again in full
          unsigned long len = 0;
          MYSQL_BIND full{};
          full.buffer_type = MYSQL_TYPE_STRING;
          full.buffer = c.formatted.data();
          full.buffer_length = c.formatted.size();
          full.length = &len;
          if (mysql_stmt_fetch_column(st, &full, i, 0)) stmtFail(result.release(), sql, args);
      }
      row[i].emplace(c.formatted);
    }
    fn(row);
  }
}

void Conn::stmtFail(MYSQL_STMT* st, std::string_view sql, std::span<const Value> args) {
  unsigned code = mysql_stmt_errno(st);
  std::string text = errorText(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  if (code == 0) {  // some failures while rows stream in are kept on the connection
    code = mysql_errno(m_);
    text = errorText(code, mysql_sqlstate(m_), mysql_error(m_));
  }
  if (code == 0) {  // no reason given: the connection's state is unknown, so it is not reused
    bad_ = true;
    text = "the database client reported a failure without a reason";
  }
  stmts_.erase(std::string(sql));
  mysql_stmt_close(st);
  fail(sql, args, code, text);
}

void Conn::fail(std::string_view sql, std::span<const Value> args, unsigned code,
                const std::string& text) {
  mark(code);
  std::string lines = Sprintf("[rowd] ERR: %s\n[rowd] SQL: %s", text, sql);
  for (size_t i = 0; i < args.size(); ++i) {
    const FmtArg list[] = {MakeFmtArg(i), args[i].fmtArg(), args[i].fmtArg()};
    lines += "\n" + FormatArgs("[rowd]   ARG%d (%T): %v", list);
  }
  LogLine(lines);
  raiseError(code, text);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Failures

DBError::DBError(std::string text, unsigned number, int socket_error)
    : Error(unreachable(number) ? ErrorKind::kUnavailable : ErrorKind::kInternal, std::move(text)),
      number_(number),
      socket_error_(socket_error) {}

bool IsRetryable(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const DBError& e) {
    return e.number() == ER_LOCK_DEADLOCK || nodeNotReady(e.number()) || lostLink(e.number());
  } catch (...) {
    return false;
  }
}

bool IsBadDBConnection(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const DBError& e) {
    return e.kind() == ErrorKind::kUnavailable &&
           (lostLink(e.number()) || e.socket_error() == ECONNREFUSED);
  } catch (...) {
    return false;
  }
}

}  // namespace orvo::storage
