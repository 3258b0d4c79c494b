/*
 * Gives the program pooled access to a MySQL server: it decodes connection settings, runs prepared
 * statements, turns rows into records and writes records back. A statement on a pool borrows a
 * connection through Lease, runs it in Conn::run and returns the connection at scope end, while a
 * Tx keeps one connection until commit or rollback. Failures leave a connection as exceptions, and
 * its bad_ flag tells Pool::release whether to keep it. The pool's mutex guards its counters and
 * idle list but is not held while a connection is opened. MustConnect has to run first, since it
 * sets up the client library.
 */
#include "storage/db.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace orvo::storage {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Client library set-up

namespace {

void libraryInit() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the library is ready.
  static const bool done = [] {
    Assert(mysql_library_init(0, nullptr, nullptr) == 0, "mysql_library_init failed");
    return true;
  }();
  (void)done;
}

// Registers the calling thread with the client library for as long as it lives.
void threadInit() {
  struct Registration {
    Registration() { mysql_thread_init(); }
    ~Registration() { mysql_thread_end(); }
  };
  // Built on a thread's first call and destroyed when that thread ends, so repeated calls from
  // acquire() register nothing twice.
  thread_local Registration reg;
  (void)reg;
}

// Compares text only and resolves nothing, so another name for the local machine does not count as
// loopback.
bool isLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// URL path-segment escaping: unreserved characters and $&+:=@ stay, the rest is %XX.
std::string pathEscape(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up valid for isalnum and makes %02X print two digits:
  // "/" becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~$&+:=@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string hostOf(const DSN& d) { return d.host.empty() ? "127.0.0.1" : d.host; }

unsigned portOf(const DSN& d) { return d.port == 0 ? 3306 : static_cast<unsigned>(d.port); }

// host:port, the host in brackets when it holds a colon.
std::string address(const std::string& host, unsigned port) {
  // The brackets keep the port apart from the colons of an IPv6 address: "::1" with 3306 gives
  // "[::1]:3306".
  return Sprintf(host.find(':') != std::string::npos ? "[%s]:%d" : "%s:%d", host, port);
}

// try_emplace adds a default only where the caller gave no value. The map is sorted, so the
// parameters come out in the same order each time.
std::map<std::string, std::string> effectiveArgs(const DSN& d) {
  std::map<std::string, std::string> args = d.args;
  args.try_emplace("loc", "Local");
  args.try_emplace("parseTime", "true");
  return args;
}

// Takes exactly these spellings; any other, such as "yes", raises an error that names the
// parameter.
bool parseBool(std::string_view key, std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  Raisef("invalid DSN: %s: invalid bool value %q", key, v);
}

unsigned timeoutSeconds(std::string_view key, std::string_view v) {
  std::chrono::milliseconds d;
  try {
    d = ParseDuration(v);
  } catch (const std::exception& e) {
    Raisef("invalid DSN: %s: %s", key, e.what());
  }
  // The client library takes whole seconds, so the value is rounded up: 1500 ms becomes 2, and 1
  // ms becomes 1 and not 0, which would mean the default.
  return static_cast<unsigned>((d.count() + 999) / 1000);
}

bool parseInt(std::string_view s, int64_t& out) {
  // from_chars rejects a leading plus, so it is removed here. The test of s[1] keeps "+-5" invalid
  // instead of reading it as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be used up. For "12abc" the result is false although out already holds
  // 12, so callers must not use out after a failure.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseUint(std::string_view s, uint64_t& out) {
  // Needs no test for a minus after the plus, because from_chars takes no sign for an unsigned
  // type.
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseFloat(std::string_view s, double& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Errors that mean the link to the server is gone.
bool lostLink(unsigned code) {
  // Decides two things: raiseError throws BadConnection for these codes, and Conn marks itself as
  // not reusable.
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == 4031 /* MySQL 8: closed for inactivity */;
}

// The error text of a client or server error: server errors carry their number and SQL
// state, client errors (2000 and up) only their message.
std::string errorText(unsigned code, const char* sqlstate, const char* msg) {
  if (code > 0 && code < CR_MIN_ERROR) return Sprintf("Error %d (%s): %s", code, sqlstate, msg);
  return msg;
}

[[noreturn]] void raiseError(unsigned code, std::string text) {
  if (lostLink(code)) throw BadConnection(std::move(text));
  Raise(std::move(text));
}

// RFC 3339 text of a DATETIME, TIMESTAMP or DATE value, read as wall time of the local zone
// or of UTC; the fraction only where non-zero.
std::string rfc3339(const MYSQL_TIME& t, bool utc) {
  // MySQL's zero date has no calendar equivalent, so a fixed text stands for it.
  if (t.year == 0 && t.month == 0 && t.day == 0) return "0001-01-01T00:00:00Z";
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = static_cast<int>(t.year) - 1900;
  tm.tm_mon = static_cast<int>(t.month) - 1;
  tm.tm_mday = static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  long offset = 0;
  if (!utc) {
    // -1 lets mktime work out whether daylight saving applies at that time.
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);  // normalises a wall time that the zone skips
    // Reading the time back gives the normalised fields together with the UTC offset valid at that
    // moment, which can differ between summer and winter.
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
  }
  std::string s = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.second_part > 0) {
    std::string frac = Sprintf("%06d", static_cast<int64_t>(t.second_part));
    // Drops trailing zeros: 120000 microseconds gives ".12", while 5 gives ".000005". At least one
    // digit is not zero here, so something remains after the point.
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  // A local zone whose offset is zero at that moment is written with Z as well.
  if (offset == 0) return s + "Z";
  const char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  // The sign is split off first so that both parts are positive: -12600 seconds gives 3 hours and
  // 30 minutes, "-03:30".
  return s + Sprintf("%c%02d:%02d", sign, offset / 3600, offset % 3600 / 60);
}

// Why a TCP connection to the server fails ("connection refused", "no route to host"...),
// found by dialling once more: the client library reports the socket error of its
// non-blocking connect wrongly. Empty when the dial now succeeds or the host is unknown.
std::string dialFailure(const std::string& host, unsigned port, unsigned timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return {};
  int err = 0;
  // Tries the resolved addresses in turn and stops at the first that answers; otherwise the error
  // of the last attempt is reported.
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const timeval tv{static_cast<time_t>(timeout == 0 ? 10 : timeout), 0};
    // On Linux the send timeout also limits a blocking connect, so an unresponsive host cannot
    // hold the caller much longer than the configured time.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    ::close(fd);
    if (err == 0) break;
  }
  freeaddrinfo(list);
  if (err == 0) return {};
  std::string text = std::strerror(err);
  // The lower-case first letter matters beyond looks: IsBadDBConnection recognises a refused
  // connection by the ending "connection refused".
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Applies to each connection separately, as every Conn has its own cache.
constexpr size_t kMaxCachedStatements = 256;
// First guess for the size of a text column. Longer values are still read in full, at the cost of
// a second fetch.
constexpr unsigned long kColumnBuffer = 256;

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection string and options

struct Pool::Options {
  std::string host, user, pass, name;
  unsigned port = 3306;
  std::string addr;  // host:port as shown in errors
  std::string charset = "utf8mb4";
  bool parse_time = true;
  bool utc = false;
  unsigned connect_timeout = 0, read_timeout = 0, write_timeout = 0;  // seconds, 0: default
};

std::string DSNString(const DSN& d) {
  if (d.user.empty() && !isLoopback(hostOf(d))) Raise("invalid DSN: missing 'user'");
  std::string user = d.user.empty() ? "root" : d.user;
  if (!d.pass.empty()) user += ":***";
  std::string s = Sprintf("%s@tcp(%s)/%s", user, address(hostOf(d), portOf(d)), d.name);
  char sep = '?';
  for (const auto& [k, v] : effectiveArgs(d)) {
    s += sep + k + "=" + pathEscape(v);
    sep = '&';
  }
  return s;
}

namespace {

std::unique_ptr<Pool::Options> decodeOptions(const DSN& d) {
  // Called for its check of the user; the text is dropped.
  DSNString(d);  // validates
  auto o = std::make_unique<Pool::Options>();
  o->host = hostOf(d);
  o->port = portOf(d);
  o->user = d.user.empty() ? "root" : d.user;
  o->pass = d.pass;
  o->name = d.name;
  o->addr = address(o->host, o->port);
  for (const auto& [k, v] : effectiveArgs(d)) {
    if (k == "parseTime") {
      o->parse_time = parseBool(k, v);
    } else if (k == "loc") {
      Assert(v == "Local" || v == "UTC" || v.empty(),
             "invalid DSN: loc %q is not supported (Local or UTC)", v);
      // An empty loc passes the check above and means UTC.
      o->utc = v != "Local";
    } else if (k == "charset") {
      // Takes the first of a comma-separated list: "utf8mb4,utf8" selects utf8mb4. Without a
      // comma, find returns npos and the whole value is used.
      o->charset = v.substr(0, v.find(','));
    } else if (k == "timeout") {
      o->connect_timeout = timeoutSeconds(k, v);
    } else if (k == "readTimeout") {
      o->read_timeout = timeoutSeconds(k, v);
    } else if (k == "writeTimeout") {
      o->write_timeout = timeoutSeconds(k, v);
    } else {
      Logf("[rowd] DSN parameter %q of database %q is not supported and is ignored", k, d.name);
    }
  }
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Values and records

FmtArg Value::fmtArg() const {
  // An SQL NULL is passed on as nullptr, other values with their own type, so the log in
  // Conn::fail can show both type and value.
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return MakeFmtArg(nullptr);
        } else {
          return MakeFmtArg(v);
        }
      },
      v_);
}

// A missing column, a NULL and text that is not a number all give 0 and cannot be told apart; the
// scanInto functions raise an error for NULL and bad text instead.
int64_t Record::Int(std::string_view col) const {
  auto it = find(col);
  int64_t v = 0;
  // Returns a literal 0 and not v, because parseInt may have stored the leading digits of bad text
  // in it.
  if (it == end() || !it->second || !parseInt(*it->second, v)) return 0;
  return v;
}

double Record::Float64(std::string_view col) const {
  auto it = find(col);
  double v = 0;
  if (it == end() || !it->second || !parseFloat(*it->second, v)) return 0;
  return v;
}

std::string Record::Str(std::string_view col) const {
  auto it = find(col);
  return it == end() || !it->second ? std::string() : *it->second;
}

void to_json(nlohmann::json& j, const Record& r) {
  j = nlohmann::json::object();
  // Values keep their text form, so a numeric column becomes a JSON string and only NULL becomes
  // null.
  for (const auto& [k, v] : r) j[k] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// ---------------------------------------------------------------------------------------
// One connection with its statement cache

namespace detail {

// Has no lock of its own: whoever holds the unique_ptr (idle list, Lease or Tx) is its single
// user. Once bad_ is set it stays set, and the pool then drops the connection on release.
class Conn {
 public:
  static std::unique_ptr<Conn> open(const Pool::Options& o) {
    MYSQL* m = mysql_init(nullptr);
    Assert(m != nullptr, "mysql_init: out of memory");
    // Takes ownership of the handle before anything else can throw, so a failed connect below
    // still closes it through the destructor.
    std::unique_ptr<Conn> c(new Conn(m, o));
    const unsigned proto = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP
    const my_bool report = 1;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    // Makes a fetch report values that did not fit their buffer, with a return code of its own
    // that fetchAll accepts as a row.
    mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
    if (o.connect_timeout) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &o.connect_timeout);
    if (o.read_timeout) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &o.read_timeout);
    if (o.write_timeout) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout);
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.pass.c_str(),
                            o.name.empty() ? nullptr : o.name.c_str(), o.port, nullptr, 0)) {
      const unsigned code = mysql_errno(m);
      std::string reason;
      if (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR)
        reason = dialFailure(o.host, o.port, o.connect_timeout);
      // Falls back to the library's own message when no second dial was made or when it gave no
      // reason.
      if (reason.empty()) reason = errorText(code, mysql_sqlstate(m), mysql_error(m));
      raiseError(code, Sprintf("connect to %s: %s", o.addr, reason));
    }
    return c;
  }

  ~Conn() {
    // Statements belong to the connection, so they are closed while it is still open.
    for (auto& [sql, st] : stmts_) mysql_stmt_close(st);
    mysql_close(m_);
  }

  // False when the server closed the connection while it sat idle (it then has something
  // to read: the end of the stream or a last error packet).
  bool alive() const {
    // The zero timeout makes this a look and not a wait. Any result but 0, including a hang-up or
    // a failed poll, counts as not alive.
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  bool bad() const { return bad_; }
  Clock::time_point created() const { return created_; }
  Clock::time_point returned() const { return returned_; }
  // Restarts the idle time measured by Pool::expired; release() calls it.
  void touch() { returned_ = Clock::now(); }

  // Prepares or reuses the statement, binds the arguments and executes it. A null res asks for the
  // rows; otherwise rows are discarded and res receives the affected count and insert id.
  Rows run(std::string_view sql, std::span<const Value> args, Result* res) {
    MYSQL_STMT* st = prepare(sql, args);
    // The library reads one bind per placeholder from a bare array, so a shorter array would be
    // read past its end. Code 0 leaves the connection and the cached statement usable.
    if (mysql_stmt_param_count(st) != args.size()) {
      fail(sql, args, 0,
           Sprintf("sql: expected %d arguments, got %d", mysql_stmt_param_count(st), args.size()));
    }
    std::vector<MYSQL_BIND> b(args.size());
    // Sized once up front, because each bind keeps a pointer to its element until the statement
    // has run.
    std::vector<unsigned long> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) bindParam(b[i], lens[i], args[i]);
    if (mysql_stmt_bind_param(st, b.data()) || mysql_stmt_execute(st)) stmtFail(st, sql, args);
    Rows out;
    if (mysql_stmt_field_count(st) > 0) {
      if (res == nullptr) {
        fetchAll(st, sql, args, out);
      } else {
        // An unread result would block the next command on this connection.
        mysql_stmt_free_result(st);
      }
    }
    if (res != nullptr) {
      res->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      res->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    }
    return out;
  }

  // Runs a statement without parameters or result over the text protocol (transaction
  // control); raises its error.
  void command(std::string_view sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) == 0) return;
    const unsigned code = mysql_errno(m_);
    // Codes from CR_MIN_ERROR up come from the client side and leave the connection's state in
    // doubt. An ordinary server error, such as a syntax error, leaves it usable.
    bad_ = bad_ || code >= CR_MIN_ERROR || lostLink(code);
    raiseError(code, errorText(code, mysql_sqlstate(m_), mysql_error(m_)));
  }

  void ping() {
    if (mysql_ping(m_) == 0) return;
    const unsigned code = mysql_errno(m_);
    // Any failed ping retires the connection, whatever its code.
    bad_ = true;
    raiseError(code, errorText(code, mysql_sqlstate(m_), mysql_error(m_)));
  }

  void commit() {
    if (!mysql_commit(m_)) return;
    const unsigned code = mysql_errno(m_);
    // Read before the rollback, which would replace the error stored on the connection.
    std::string text = errorText(code, mysql_sqlstate(m_), mysql_error(m_));
    // Leaves no transaction open on a connection that may return to the pool; if this fails too,
    // the connection is marked bad.
    rollback();
    raiseError(code, "commit: " + text);
  }

  // Never raises: a connection whose rollback fails is not used again.
  void rollback() {
    if (mysql_rollback(m_)) bad_ = true;
  }

 private:
  Conn(MYSQL* m, const Pool::Options& o) : m_(m), opts_(o) {}

  MYSQL_STMT* prepare(std::string_view sql, std::span<const Value> args) {
    // The key is the exact text, so statements that differ in a single space are prepared
    // separately.
    if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) return it->second;
    // A full cache is emptied as a whole instead of evicting one entry. Statements are prepared
    // again when next used.
    if (stmts_.size() >= kMaxCachedStatements) {
      for (auto& [text, st] : stmts_) mysql_stmt_close(st);
      stmts_.clear();
    }
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (st == nullptr) fail(sql, args, mysql_errno(m_), mysql_error(m_));
    if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
      const unsigned code = mysql_stmt_errno(st);
      // The message belongs to the statement, so it is copied before the statement is closed.
      std::string text = errorText(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
      mysql_stmt_close(st);
      fail(sql, args, code, text);
    }
    stmts_.emplace(std::string(sql), st);
    return st;
  }

  // Copies nothing: the bind points into v and at len, so both must stay in place until the
  // statement has run. The const_casts only satisfy the library's types, since it reads parameter
  // buffers and does not write them.
  static void bindParam(MYSQL_BIND& b, unsigned long& len, const Value& v) {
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

  // Reads every row of the executed statement `st` into `out`.
  void fetchAll(MYSQL_STMT* st, std::string_view sql, std::span<const Value> args, Rows& out) {
    enum class Kind { kText, kDouble, kFloat, kTime };
    // Receives one column of the current row and is overwritten by each fetch. The library holds
    // pointers to its members, so the vector of these must not grow after binding.
    struct Col {
      Kind kind = Kind::kText;
      std::vector<char> text;
      double d = 0;
      float f = 0;
      MYSQL_TIME t{};
      unsigned long len = 0;
      my_bool null = 0;
      my_bool error = 0;
    };
    // Freed by the unique_ptr also when one of the failures below throws.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(st),
                                                                  mysql_free_result);
    if (!meta) stmtFail(st, sql, args);
    const unsigned n = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    std::vector<Col> cols(n);
    std::vector<MYSQL_BIND> b(n);
    for (unsigned i = 0; i < n; ++i) {
      out.columns.emplace_back(fields[i].name);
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
          // Integers, decimals and blobs land here too and arrive as text, as do dates when
          // parse_time is off.
          c.text.resize(kColumnBuffer);
          x.buffer_type = MYSQL_TYPE_STRING;
          x.buffer = c.text.data();
          x.buffer_length = c.text.size();
      }
      x.length = &c.len;
      x.is_null = &c.null;
      x.error = &c.error;
    }
    if (mysql_stmt_bind_result(st, b.data())) stmtFail(st, sql, args);
    for (;;) {
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // A row with truncated columns returns neither of these two codes and goes on to be read
      // below.
      if (rc == 1) stmtFail(st, sql, args);
      auto& row = out.rows.emplace_back(n);
      for (unsigned i = 0; i < n; ++i) {
        Col& c = cols[i];
        // The cell stays empty, which is how NULL is represented in Rows.
        if (c.null) continue;
        switch (c.kind) {
          case Kind::kDouble:
            row[i] = FormatFloat(c.d);
            break;
          case Kind::kFloat:
            row[i] = FormatFloat(c.f, 32);
            break;
          case Kind::kTime:
            row[i] = rfc3339(c.t, opts_.utc);
            break;
          case Kind::kText:
            // len holds the full length even if the buffer was too small: for 300 bytes the buffer
            // has the first 256 and len is 300, so the value is read again.
            if (c.len <= c.text.size()) {
              row[i] = std::string(c.text.data(), c.len);
              break;
            }
            std::string s(c.len, '\0');  // longer than the buffer: read it again in full
            unsigned long len = 0;
            MYSQL_BIND full{};
            full.buffer_type = MYSQL_TYPE_STRING;
            full.buffer = s.data();
            full.buffer_length = s.size();
            full.length = &len;
            // Works on the row fetched last, so it has to happen before the next mysql_stmt_fetch.
            if (mysql_stmt_fetch_column(st, &full, i, 0)) stmtFail(st, sql, args);
            row[i] = std::move(s);
        }
      }
    }
    // Ends the result so that the cached statement can be executed again.
    mysql_stmt_free_result(st);
  }

  // Raises the error of `st` after dropping it from the cache.
  [[noreturn]] void stmtFail(MYSQL_STMT* st, std::string_view sql, std::span<const Value> args) {
    const unsigned code = mysql_stmt_errno(st);
    std::string text = errorText(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    // Removed from the cache before it is closed, so prepare() cannot hand out a closed statement.
    // The next run prepares it anew.
    stmts_.erase(std::string(sql));
    mysql_stmt_close(st);
    fail(sql, args, code, text);
  }

  // Logs the failing statement and raises its error.
  [[noreturn]] void fail(std::string_view sql, std::span<const Value> args, unsigned code,
                         const std::string& text) {
    bad_ = bad_ || code >= CR_MIN_ERROR || lostLink(code);
    std::string lines = Sprintf("[rowd] ERR: %s\n[rowd] SQL: %s", text, sql);
    for (size_t i = 0; i < args.size(); ++i) {
      // The value is listed twice because the format uses it twice, for its type and for its
      // content.
      const FmtArg list[] = {MakeFmtArg(i), args[i].fmtArg(), args[i].fmtArg()};
      lines += "\n" + FormatArgs("[rowd]   ARG%d (%T): %v", list);
    }
    LogLine(lines);
    raiseError(code, text);
  }

  MYSQL* m_;
  // Refers to the options owned by the pool, which must therefore outlive the connection.
  const Pool::Options& opts_;
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;  // prepared statements by their text
  bool bad_ = false;                                    // never to be used again
  Clock::time_point created_ = Clock::now();
  // Starts from created_, so it has to be declared after it.
  Clock::time_point returned_ = created_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Pool

// A connection taken from a pool for one statement, given back at scope end.
class Lease {
 public:
  // If acquire() throws, the destructor does not run, so nothing is released that was never taken.
  explicit Lease(Pool& p) : pool_(p), conn_(p.acquire()) {}
  ~Lease() { pool_.release(std::move(conn_)); }
  detail::Conn* operator->() { return conn_.get(); }

 private:
  Pool& pool_;
  std::unique_ptr<detail::Conn> conn_;
};

// Two idle connections are kept unless SetLimits says otherwise.
Pool::Pool(std::unique_ptr<Options> opts) : opts_(std::move(opts)) { limits_.max_idle = 2; }

// Defined here because destroying the members needs the complete Options and Conn types.
Pool::~Pool() = default;

void Pool::SetLimits(const ConnCtrl& c) {
  // Declared outside the locked block, so the dropped connections are closed after the mutex is
  // free.
  std::deque<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard lock(mu_);
    // Zero or negative settings leave the current limit as it is.
    if (c.life_time.count() > 0) limits_.life_time = c.life_time;
    if (c.max_open > 0) limits_.max_open = c.max_open;
    if (c.max_idle > 0) limits_.max_idle = c.max_idle;
    if (c.idle_time.count() > 0) limits_.idle_time = c.idle_time;
    // No more may sit idle than may be open: with max_open 1 the initial max_idle of 2 becomes 1.
    if (limits_.max_open > 0) limits_.max_idle = std::min(limits_.max_idle, limits_.max_open);
    while (static_cast<int>(idle_.size()) > limits_.max_idle) {
      // The front holds the connection idle for longest, since release() appends at the back and
      // acquire() takes from there.
      drop.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
  }
  cv_.notify_all();
}

void Pool::Close() {
  std::deque<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Only idle connections are closed now. Those in use stay counted until release() sees closed_
    // and drops them.
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
}

bool Pool::Pause(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  // True only when the full time passed without Close() or a stop request. The predicate keeps
  // wake-ups from release() from ending the pause early.
  return !cv_.wait_for(lock, stop, d, [this] { return closed_; }) && !stop.stop_requested();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  // The first number includes connections in use and those still being opened; the second counts
  // only idle ones.
  return {open_, static_cast<int>(idle_.size())};
}

bool Pool::expired(const detail::Conn& c) const {
  const auto now = Clock::now();
  return (limits_.life_time.count() > 0 && now - c.created() > limits_.life_time) ||
         (limits_.idle_time.count() > 0 && now - c.returned() > limits_.idle_time);
}

// Hands out the most recently returned idle connection, else opens a new one while the limit
// allows, else waits. The caller must pass the connection to release(), or its slot in open_ stays
// taken.
std::unique_ptr<detail::Conn> Pool::acquire() {
  threadInit();
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked on each round, so that callers woken by Close() stop waiting and raise.
    if (closed_) Raise("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<detail::Conn> c = std::move(idle_.back());
      idle_.pop_back();
      // Evaluated under the lock because expired() reads limits_.
      const bool usable = !expired(*c);
      lock.unlock();
      if (usable && c->alive()) return c;
      c.reset();  // closed outside the lock
      lock.lock();
      --open_;
      continue;
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) {
      // Takes the slot before unlocking, so other threads count this connection while it is still
      // being opened and the limit holds.
      ++open_;
      lock.unlock();
      try {
        return detail::Conn::open(*opts_);
      } catch (...) {
        lock.lock();
        // Gives the slot back after a failed connect.
        --open_;
        lock.unlock();
        cv_.notify_one();
        throw;
      }
    }
    cv_.wait(lock);
  }
}

void Pool::release(std::unique_ptr<detail::Conn> c) {
  // Restarts the idle time first, so the time spent in use does not count as idle below.
  c->touch();
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !c->bad() && !expired(*c) &&
        static_cast<int>(idle_.size()) < limits_.max_idle) {
      idle_.push_back(std::move(c));
    } else {
      // The connection stays in the parameter and is closed when that goes away, after the lock
      // has been released.
      --open_;
    }
  }
  cv_.notify_one();
}

void Pool::Ping() {
  Lease l(*this);
  l->ping();
}

Rows Pool::query(std::string_view sql, std::span<const Value> args) {
  Lease l(*this);
  // The rows are already copied out of the connection when the lease ends.
  return l->run(sql, args, nullptr);
}

Result Pool::exec(std::string_view sql, std::span<const Value> args) {
  Lease l(*this);
  Result r;
  l->run(sql, args, &r);
  return r;
}

DB MustConnect(const DSN& dsn) {
  libraryInit();
  // Opens no connection yet. Bad settings raise here, but an unreachable server shows only at the
  // first use.
  auto pool = std::make_shared<Pool>(decodeOptions(dsn));
  if (dsn.conn) pool->SetLimits(*dsn.conn);
  return pool;
}

// ---------------------------------------------------------------------------------------
// Transactions

Tx Begin(Pool& pool) {
  std::unique_ptr<detail::Conn> c = pool.acquire();
  try {
    c->command("START TRANSACTION");
  } catch (...) {
    // Returns the slot; release() keeps the connection only if the failure did not mark it bad.
    pool.release(std::move(c));
    throw;
  }
  // The transaction shares ownership of the pool and so keeps it alive. The pool must already be
  // held by a shared_ptr, as MustConnect creates it.
  return Tx(pool.shared_from_this(), std::move(c));
}

Tx::Tx(DB pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Leaves the source without a connection, so its destructor does nothing.
Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

// A transaction that was not committed is rolled back here, which covers exceptions and early
// returns.
Tx::~Tx() {
  if (!conn_) return;
  conn_->rollback();
  pool_->release(std::move(conn_));
}

detail::Conn& Tx::conn() {
  Assert(conn_ != nullptr, "sql: transaction has already been committed or rolled back");
  return *conn_;
}

void Tx::Commit(const std::function<void()>& then) {
  detail::Conn& c = conn();
  // Empties conn_ before committing, so the transaction is finished whether or not the commit
  // succeeds; any later use fails the check in conn().
  std::unique_ptr<detail::Conn> held = std::move(conn_);
  try {
    c.commit();
  } catch (...) {
    pool_->release(std::move(held));
    throw;
  }
  pool_->release(std::move(held));
  // Runs after the connection is back, so the callback can use the same pool even when it allows
  // one connection. If the callback throws, the data is already committed.
  if (then) then();
}

Rows Tx::query(std::string_view sql, std::span<const Value> args) {
  return conn().run(sql, args, nullptr);
}

Result Tx::exec(std::string_view sql, std::span<const Value> args) {
  Result r;
  conn().run(sql, args, &r);
  return r;
}

// ---------------------------------------------------------------------------------------
// Reading rows

std::vector<Record> FetchRows(Rows rows) {
  std::vector<Record> out;
  out.reserve(rows.rows.size());
  FetchRow(std::move(rows), [&](Record& r) {
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

void FetchRow(Rows rows, const std::function<bool(Record&)>& fn) {
  for (auto& row : rows.rows) {
    Record r;
    // When two columns share a name the later one wins: selecting a.id and b.id leaves one "id"
    // with the value of b.
    for (size_t i = 0; i < row.size(); ++i) r.insert_or_assign(rows.columns[i], std::move(row[i]));
    // The callback gets the record by reference and may move it away; returning false skips the
    // remaining rows.
    if (!fn(r)) return;
  }
}

namespace detail {

void checkScan(const Rows& rows, size_t targets) {
  // Zero targets skip the check. Nothing here tests for an empty result, yet scanInto reads the
  // first row, so the caller must make sure there is one.
  if (targets != 0 && targets != rows.columns.size()) {
    Raisef("sql: expected %d destination arguments in Scan, not %d", rows.columns.size(), targets);
  }
}

// The one target type that accepts NULL, as an empty optional; the others raise through scanText.
void scanInto(const Rows& rows, size_t i, std::optional<std::string>& target) {
  target = rows.rows.front()[i];
}

namespace {
const std::string& scanText(const Rows& rows, size_t i, std::string_view type) {
  const auto& v = rows.rows.front()[i];
  if (!v) {
    Raisef("sql: Scan error on column index %d, name %q: converting NULL to %s is unsupported", i,
           rows.columns[i], type);
  }
  return *v;
}

// Reads the cell without a NULL check, so it may be called only after scanText has accepted the
// same cell.
[[noreturn]] void scanSyntax(const Rows& rows, size_t i, std::string_view type) {
  Raisef("sql: Scan error on column index %d, name %q: converting %q to %s: invalid syntax", i,
         rows.columns[i], *rows.rows.front()[i], type);
}
}  // namespace

void scanInto(const Rows& rows, size_t i, std::string& target) {
  target = scanText(rows, i, "string");
}

void scanInto(const Rows& rows, size_t i, int64_t& target) {
  // A number too large for the type is reported the same way as malformed text.
  if (!parseInt(scanText(rows, i, "int64"), target)) scanSyntax(rows, i, "int64");
}

void scanInto(const Rows& rows, size_t i, uint64_t& target) {
  if (!parseUint(scanText(rows, i, "uint64"), target)) scanSyntax(rows, i, "uint64");
}

void scanInto(const Rows& rows, size_t i, double& target) {
  if (!parseFloat(scanText(rows, i, "float64"), target)) scanSyntax(rows, i, "float64");
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Writing records

int64_t insRows(Operator& op, std::string_view verb, std::string_view table,
                const std::vector<Record>& rows) {
  if (rows.empty()) return 0;
  auto name = [](std::string_view n) {
    // Names are placed between backticks in the statement, so one that contains a backtick is
    // refused. Values travel as arguments instead.
    Assert(n.find('`') == std::string_view::npos, "insRows: invalid name %q", n);
    return n;
  };
  auto write = [&](Operator& o) {
    int64_t total = 0;
    // Writes one statement per record, since records may have different columns. Records with the
    // same columns give the same text and so share one prepared statement.
    for (const Record& r : rows) {
      std::string cols, marks;
      std::vector<Value> args;
      for (const auto& [col, val] : r) {
        cols += (cols.empty() ? "`" : ",`") + std::string(name(col)) + "`";
        marks += marks.empty() ? "?" : ",?";
        args.emplace_back(val);
      }
      const std::string sql =
          Sprintf("%s INTO `%s` (%s) VALUES (%s)", verb, name(table), cols, marks);
      total += Exec(o, sql, args).RowsAffected();
    }
    return total;
  };
  // Inside a caller's transaction the rows join it, and the commit is left to the caller.
  if (auto* tx = dynamic_cast<Tx*>(&op)) return write(*tx);
  auto* pool = dynamic_cast<Pool*>(&op);
  Assert(pool != nullptr, "insRows: the connection must be a pool or a transaction");
  // On a pool the rows get a transaction of their own: if one fails, the Tx destructor rolls back
  // the earlier ones.
  Tx tx = Begin(*pool);
  const int64_t total = write(tx);
  tx.Commit();
  return total;
}

int64_t ExecRows(Operator& op, std::string_view head, size_t columns, size_t n,
                 const std::function<void(size_t, std::vector<Value>&)>& row,
                 std::string_view tail) {
  // A MySQL prepared statement takes at most 65535 placeholders, so a full batch fits up to 127
  // columns (512 * 127 = 65024).
  constexpr size_t kMaxRows = 512;
  std::string one = "(?";
  for (size_t c = 1; c < columns; ++c) one += ",?";
  one += ")";
  int64_t total = 0;
  std::vector<Value> args;
  for (size_t from = 0; from < n;) {
    // Halved until it fits the rest, so batch sizes are powers of two: 700 rows go out as 512,
    // 128, 32, 16, 8 and 4. That limits the distinct statement texts to ten for a given head, tail
    // and column count, which suits the statement cache.
    size_t count = kMaxRows;
    while (count > n - from) count /= 2;
    std::string sql = std::string(head) + " VALUES " + one;
    for (size_t i = 1; i < count; ++i) sql += "," + one;
    sql += tail;
    args.clear();
    args.reserve(count * columns);
    // The callback has to append exactly `columns` values for each row, or the argument count
    // check in Conn::run raises.
    for (size_t i = from; i < from + count; ++i) row(i, args);
    total += Exec(op, sql, args).RowsAffected();
    from += count;
  }
  return total;
}

// ---------------------------------------------------------------------------------------
// Liveness

bool IsBadDBConnection(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const BadConnection&) {
    return true;
  } catch (...) {
  }
  // Catches a refused connect, which raiseError does not throw as BadConnection; dialFailure
  // supplies this wording at the end of the message.
  return ErrorText(err).ends_with("connection refused");
}

bool checkDB(Pool& pool, const std::stop_token& stop) {
  for (;;) {
    std::exception_ptr err;
    try {
      pool.Ping();
    } catch (...) {
      err = std::current_exception();
    }
    // True does not mean the ping succeeded: another failure, such as a rejected password, also
    // ends the loop, because waiting would not cure it.
    if (!IsBadDBConnection(err)) return true;
    Logf("[rowd] database unreachable (%s), next try in 60s", ErrorText(err));
    // False when a stop is requested or the pool is closed during the wait.
    if (!pool.Pause(std::chrono::seconds(60), stop)) return false;
  }
}

}  // namespace orvo::storage
