#pragma once
// The database helper: connection pools over MariaDB Connector/C, statements run in the
// fail-loudly style, rows as `Record` maps, transactions and batch writes.
//
// Every statement is a server-side prepared statement, cached per connection by its text;
// every value travels as a bound parameter (`Value`). A failing statement writes
//   [rowd] ERR: <error>
//   [rowd] SQL: <statement>
//   [rowd]   ARG<i> (<type>): <value>
// to standard error in one write and raises a `DBError` with the error number of the client or
// the server.
//
// Results are read in full when the statement runs, so a `Rows` value holds no connection:
// a caller may run further statements (on the same transaction, too) while walking it.
// Column values come back as text: numbers as decimal text, DOUBLE and FLOAT columns in
// their shortest round-trip form, and with "parseTime" on (the default) DATETIME, TIMESTAMP
// and DATE columns as RFC 3339 text in the zone chosen by "loc" ("Local", the default, or
// "UTC"), fraction only where non-zero ("2024-05-01T13:04:05+08:00"); the zero date reads
// as "0001-01-01T00:00:00Z". With "parseTime" false they keep the server's text
// ("2024-05-01 13:04:05").
//
// Threads: a `Pool` is shared by every thread; a `Tx`, its `Rows` and `Record`s belong to the
// thread that opened them. Each thread that touches a connection is registered with the
// client library (mysql_thread_init/mysql_thread_end) on first use.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/failure.h"
#include "core/format.h"
#include "core/task.h"

namespace orvo::storage {

// ---------------------------------------------------------------------------------------
// Connection descriptions

// Pool limits of one database.
struct ConnCtrl {
  std::chrono::milliseconds life_time{0};
  int max_open = 0;
  int max_idle = 0;
  std::chrono::milliseconds idle_time{0};
};

// One entry of the `database` map: where and how to reach a MySQL database: one server
// (`host`, `port`) or the nodes of a cluster (`hosts`, each "host", "host:port" or
// "[v6 address]:port", port 3306 when none), never both.
struct DSN {
  std::string host;  // default 127.0.0.1
  int port = 0;      // 0: 3306
  std::vector<std::string> hosts;
  std::string user;  // default root, only for loopback hosts
  std::string pass;
  std::string name;
  std::map<std::string, std::string> args;
  std::optional<ConnCtrl> conn;
};

// The connection string of `dsn` for display: "user:***@tcp(host:port)/name?k=v&...",
// password masked, the defaults applied (host 127.0.0.1, port 3306, user root, parameters
// loc=Local and parseTime=true unless given), parameters in name order, values
// percent-encoded as URL path segments, a host holding ":" in brackets.
// The nodes of `hosts` show as "tcp(a:3306,b:3306)".
// Raises "invalid DSN: missing 'user'" when `user` is empty and a host is not loopback
// (127.0.0.1, localhost, ::1); "invalid DSN: ..." when `hosts` is given with `host` or
// `port`, `port` is above 65535 or negative, a `hosts` entry names an empty host or, after a
// colon, a port that is not a number from 1 to 65535, or a timeout parameter is negative or
// no duration.
std::string DSNString(const DSN& dsn);

// ---------------------------------------------------------------------------------------
// Values, records, results

// One bound parameter: SQL NULL, a signed or unsigned 64-bit integer, a double or a text.
// Integers (bool included) and floating-point numbers of any width convert implicitly;
// an empty optional is NULL.
class Value {
 public:
  using Var = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;

  Value() = default;
  Value(std::nullptr_t) {}
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  const Var& var() const { return v_; }
  // The value as a formatting argument (%T names int64, uint64, float64, string or <nil>).
  FmtArg fmtArg() const;

 private:
  Var v_;
};

// One row: column name (or alias) to its text, std::nullopt for SQL NULL. Columns are kept
// in ascending name order; when a select list repeats a name, the later column wins.
class Record : public std::map<std::string, std::optional<std::string>, std::less<>> {
 public:
  using map::map;

  // The text as a signed 64-bit decimal integer; 0 when missing, NULL or not a number.
  int64_t Int(std::string_view col) const;
  // The text as a double; 0 when missing, NULL or not a number.
  double Float64(std::string_view col) const;
  // The text; empty when missing or NULL.
  std::string Str(std::string_view col) const;
};

// JSON form: an object with the columns in ascending order, each a string or null.
void to_json(nlohmann::json& j, const Record& r);

// A result set read in full: the column names in select-list order and every row's values
// in the same order.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// One row of a result read a row at a time (`QueryEach`): each column's text as `Rows` holds it,
// std::nullopt for SQL NULL, in select-list order. The texts live only until the callback
// returns.
using RowView = std::span<const std::optional<std::string_view>>;
using RowFn = std::function<void(RowView)>;

// What a statement that returns no rows reports.
struct Result {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;

  int64_t LastInsertId() const { return last_insert_id; }
  // Rows changed (UPDATE counts rows whose values changed; REPLACE counts 2 per replaced row).
  int64_t RowsAffected() const { return rows_affected; }
};

// A failure reported by the client library or the server. `number` is their error number
// (the client's CR_* from 2000 up, the server's ER_* below; 0 for a check of this helper's
// own); `socket_error` is the errno that a failed connect met when dialling the server (0 when
// none). Its kind is unavailable when the server could not be reached, refused further
// connections or dropped the link; internal otherwise.
class DBError : public Error {
 public:
  DBError(std::string text, unsigned number, int socket_error = 0);

  unsigned number() const { return number_; }
  int socket_error() const { return socket_error_; }

 private:
  unsigned number_;
  int socket_error_;
};

// ---------------------------------------------------------------------------------------
// Pools and transactions

namespace detail {
class Conn;
}

// What a pool and a transaction have in common: every helper below runs on either.
class Operator {
 public:
  virtual ~Operator() = default;
  virtual Rows query(std::string_view sql, std::span<const Value> args) = 0;
  virtual Result exec(std::string_view sql, std::span<const Value> args) = 0;
  // Runs a query and hands each row to `fn` as it is read, keeping none. This default reads
  // the whole result with `query` first.
  virtual void each(std::string_view sql, std::span<const Value> args, const RowFn& fn);
};

class Pool;
class Tx;
using DB = std::shared_ptr<Pool>;

// How work that a cluster refused (certification conflict: deadlock error 1213; a node not
// ready: 1047) or that a node's death cut is run again by `Retrying` and `InTx`: at most
// `attempts` runs in all; before run k+1 a pause of between half and all of
// min(`most`, `first` * 2^(k-1)), drawn from a generator seeded with `seed` (0: a random
// seed), so that writers that collided do not collide again in step.
struct TxRetry {
  int attempts = 5;
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds most{2000};
  uint64_t seed = 0;
};

// A thread-safe pool of connections to one database, on one server or on the nodes of a
// cluster. New connections go to the node in use, first the first that answers in the
// configured order; when a connection to it drops, fails to open or finds the node not
// ready, the pool moves on to the next node that answers (in turn, wrapping round). With
// several nodes, the node taken and every move are written to standard error. Limits (`SetLimits`):
// at most `max_open` connections (0: no limit; callers wait for a free one), at most `max_idle`
// kept idle (default 2), none older than `life_time` or idle longer than `idle_time`
// (0: no limit). A connection is checked before it is handed out again: one that the
// server closed (restart, wait_timeout, KILL) is dropped and replaced; one whose statement
// lost the link is never put back.
class Pool : public Operator, public std::enable_shared_from_this<Pool> {
 public:
  struct Options;  // connection parameters decoded from the DSN
  struct Stats {
    int open = 0;  // connections open, idle or in use
    int idle = 0;
    int64_t waits = 0;                  // requests for a connection that waited, at `max_open`
    std::chrono::nanoseconds waited{};  // the time they waited, in all
  };

  explicit Pool(std::unique_ptr<Options> opts);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Applies the limits of `c`; a zero field keeps the current value.
  void SetLimits(const ConnCtrl& c);
  // Takes a connection and pings the server; raises when it cannot.
  void Ping();
  Stats stats() const;

  // Ends the pool's use at shutdown: idle connections close, every later request for a
  // connection raises "sql: database is closed", and every wait on the pool (for a free
  // connection, `Pause`) ends at once. Connections in use finish their statement or
  // transaction and close when they come back. Idempotent.
  void Close();
  // Sleeps for `d`; returns false early when the pool is closed or `stop` is requested.
  bool Pause(std::chrono::milliseconds d, const std::stop_token& stop = {});
  // The pause of `checkDB` between pings of an unreachable server (default 60 s).
  void SetRetryPause(std::chrono::milliseconds d);
  std::chrono::milliseconds retryPause() const;
  // The longest wait for one read of a statement (`readTimeout`); 0: none.
  std::chrono::seconds readTimeout() const;
  // How refused work is run again (`Retrying`).
  void SetTxRetry(const TxRetry& r);
  int txAttempts() const;
  // The pause before run `attempt` + 1 of refused work.
  std::chrono::milliseconds backoff(int attempt);

  Rows query(std::string_view sql, std::span<const Value> args) override;
  Result exec(std::string_view sql, std::span<const Value> args) override;
  void each(std::string_view sql, std::span<const Value> args, const RowFn& fn) override;

 private:
  friend class Tx;
  friend class Lease;
  friend Tx Begin(Pool& pool);
  std::unique_ptr<detail::Conn> acquire();
  // Opens a connection to the node in use, or else to the next one that answers.
  std::unique_ptr<detail::Conn> open();
  // Makes `node` the node in use, logging the choice when it changes.
  void useNode(size_t node, std::string_view why);
  void release(std::unique_ptr<detail::Conn> c);
  bool expired(const detail::Conn& c) const;  // under mu_

  std::unique_ptr<Options> opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // signalled when a connection comes back or on Close
  std::deque<std::unique_ptr<detail::Conn>> idle_;  // guarded by mu_, oldest first
  int open_ = 0;                                    // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  int64_t waits_ = 0;                               // guarded by mu_
  std::chrono::nanoseconds waited_{};               // guarded by mu_
  ConnCtrl limits_;                                 // guarded by mu_
  std::chrono::milliseconds retry_pause_{60000};    // guarded by mu_
  size_t node_ = 0;                                 // guarded by mu_, the node tried first
  std::optional<size_t> announced_;                 // guarded by mu_, the node last logged
  TxRetry tx_retry_;                                // guarded by mu_
  std::mt19937_64 jitter_;                          // guarded by mu_
};

// A transaction on one connection of a pool. Rolled back by the destructor unless
// `Commit` ran, so a failure unwinding the scope undoes it.
class Tx : public Operator {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  // The finisher: commits (a failed commit raises and the work is rolled back), then runs
  // `then` when given. The transaction cannot be used afterwards.
  void Commit(const std::function<void()>& then = nullptr);

  Rows query(std::string_view sql, std::span<const Value> args) override;
  Result exec(std::string_view sql, std::span<const Value> args) override;
  void each(std::string_view sql, std::span<const Value> args, const RowFn& fn) override;

 private:
  friend Tx Begin(Pool& pool);
  Tx(DB pool, std::unique_ptr<detail::Conn> conn);
  detail::Conn& conn();

  DB pool_;
  std::unique_ptr<detail::Conn> conn_;  // null once finished
};

// Builds a pool for `dsn` (raises on an invalid DSN or parameter) and applies `dsn.conn`
// when present. Connections are opened when first needed, so an unreachable server shows
// on the first statement, not here. Parameters of `args` used: parseTime, loc (Local or
// UTC), charset (default utf8mb4; the first of a list), timeout (connect, default 5s),
// readTimeout and writeTimeout (the longest wait for one read or write, default 60s; a
// statement that runs longer without sending anything fails: raise it for such databases);
// a limit of 0 waits without end. Any other parameter is reported on standard error and
// ignored.
DB MustConnect(const DSN& dsn);

// Starts a transaction on a connection of `pool`.
Tx Begin(Pool& pool);

// True for a failure after which work is worth running again whole: a transaction refused by
// cluster certification (deadlock, 1213), a node not ready for statements (1047), the link to
// the server lost (the node died, or was shut down or killed) mid-way or at commit.
bool IsRetryable(const std::exception_ptr& err);

// Runs `run`; when it fails with a retryable failure, writes
//   [rowd] <what>: <failure>; running it again in <n>ms (attempt <k> of <attempts>)
// to standard error, waits the pool's back-off and runs it again, up to the pool's
// `TxRetry::attempts` runs. Any other failure, the last run's failure and a pool closed
// during the wait are raised. `run` must be safe to run again whole: what it changes in the
// database is in transactions that either committed or were rolled back, and it does
// nothing outside the database that must happen only once. A lost commit may have taken
// effect, so its statements must also give the same result when run twice (REPLACE,
// upserts, deletes by key).
void Retrying(Pool& pool, std::string_view what, const std::function<void()>& run);

// `fn` in a transaction of `pool`, committed, and run again whole as `Retrying` says; returns
// what `fn` returns. Whatever must follow only a commit belongs after the call.
template <class F>
auto InTx(Pool& pool, std::string_view what, F&& fn) {
  using R = std::invoke_result_t<F&, Tx&>;
  if constexpr (std::is_void_v<R>) {
    Retrying(pool, what, [&] {
      Tx tx = Begin(pool);
      fn(tx);
      tx.Commit();
    });
  } else {
    std::optional<R> out;
    Retrying(pool, what, [&] {
      Tx tx = Begin(pool);
      R r = fn(tx);
      tx.Commit();
      out.emplace(std::move(r));
    });
    return std::move(*out);
  }
}

// ---------------------------------------------------------------------------------------
// Statements

template <class... A>
concept BindableValues = (std::constructible_from<Value, const A&> && ...);

inline Rows Query(Operator& op, std::string_view sql, std::span<const Value> args) {
  return op.query(sql, args);
}
template <class... A>
requires BindableValues<A...> Rows Query(Operator& op, std::string_view sql, const A&... args) {
  const Value list[] = {Value(args)..., Value()};
  return op.query(sql, std::span<const Value>(list, sizeof...(A)));
}

// The rows of a query handed to `fn` one at a time as they are read from the server, without
// building a `Rows` table: for results read once, in order. The connection is busy until the
// last row, so `fn` runs no statement on the same transaction (on a pool it may: that takes
// another connection). A failure raised by `fn` ends the read, discards the rows left and is
// raised; the connection stays usable.
template <class... A>
requires BindableValues<A...>
void QueryEach(Operator& op, const RowFn& fn, std::string_view sql, const A&... args) {
  const Value list[] = {Value(args)..., Value()};
  op.each(sql, std::span<const Value>(list, sizeof...(A)), fn);
}

inline Result Exec(Operator& op, std::string_view sql, std::span<const Value> args) {
  return op.exec(sql, args);
}
template <class... A>
requires BindableValues<A...> Result Exec(Operator& op, std::string_view sql, const A&... args) {
  const Value list[] = {Value(args)..., Value()};
  return op.exec(sql, std::span<const Value>(list, sizeof...(A)));
}

// Every row as a `Record`.
std::vector<Record> FetchRows(Rows rows);

// Hands each row to `fn` in order until it returns false.
void FetchRow(Rows rows, const std::function<bool(Record&)>& fn);

namespace detail {
// Converts column `i` of the first row into `target`; raises on NULL (except into an
// optional) or a text that is not a number of the target's type.
void scanInto(const Rows& rows, size_t i, std::optional<std::string>& target);
void scanInto(const Rows& rows, size_t i, std::string& target);
void scanInto(const Rows& rows, size_t i, int64_t& target);
void scanInto(const Rows& rows, size_t i, uint64_t& target);
void scanInto(const Rows& rows, size_t i, double& target);
void checkScan(const Rows& rows, size_t targets);
template <std::integral T>
void scanInto(const Rows& rows, size_t i, T& target) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    scanInto(rows, i, v);
    Assert(std::in_range<T>(v), "sql: Scan error on column index %d: value %d out of range", i, v);
    target = static_cast<T>(v);
  } else {
    uint64_t v;
    scanInto(rows, i, v);
    Assert(std::in_range<T>(v), "sql: Scan error on column index %d: value %d out of range", i, v);
    target = static_cast<T>(v);
  }
}
}  // namespace detail

// A column's text as a finite number; nothing for NULL, an empty text or any other text.
std::optional<double> NumberOf(const std::optional<std::string>& text);

// Scans the first row into `targets` (one per column; none just tests for a row). Returns
// false when there is no row; a column count that differs from the targets, or a value that
// does not convert, raises.
template <class... T>
bool Scan(const Rows& rows, T&... targets) {
  detail::checkScan(rows, sizeof...(T));
  if (rows.rows.empty()) return false;
  size_t i = 0;
  (detail::scanInto(rows, i++, targets), ...);
  return true;
}

// Writes each record with "<verb> INTO `table` (`c1`,`c2`) VALUES (?,?)", one statement per
// record in its column order, all in one transaction: `op` itself when it is a transaction,
// else a transaction of its own that commits at the end and is run again whole as `InTx`
// says (a lost commit run again makes REPLACE write the same rows, INSERT fail on its keys).
// Returns the sum of the affected-row counts (0 without touching the database when `rows` is
// empty). Table and column names come from code; a name holding a backquote raises.
int64_t insRows(Operator& op, std::string_view verb, std::string_view table,
                const std::vector<Record>& rows);

// insRows with "REPLACE": 1 per new row, 2 per replaced row.
inline int64_t ReplaceRows(Operator& op, std::string_view table, const std::vector<Record>& rows) {
  return insRows(op, "REPLACE", table, rows);
}

// Runs "<head> VALUES (?,...),(?,...)<tail>" for `n` rows of `columns` values each, which
// `row(i, args)` appends for row i, in order. Rows go in statements of at most 512 rows: full
// ones, then the rest in statements of power-of-two sizes, so that one head and tail make at
// most ten statement texts however `n` varies. Returns the sum of the affected-row counts (0
// without touching the database when `n` is 0). `head` and `tail` come from code.
int64_t ExecRows(Operator& op, std::string_view head, size_t columns, size_t n,
                 const std::function<void(size_t, std::vector<Value>&)>& row,
                 std::string_view tail = {});

// True for a `DBError` of kind unavailable that lost the link to the server (server gone away,
// connection lost, killed or shut down) or whose connect was refused; false for no failure and
// every other failure, whatever its text.
bool IsBadDBConnection(const std::exception_ptr& err);

// Waits for the database: pings, and while the ping fails with a bad connection writes one
// line to standard error, sleeps the pool's retry pause (60 seconds) and pings again. Returns true
// at once on success or any other failure (the caller's next statement reports it); returns false
// when `stop` (by default the stop of the background loop calling it) is requested or the pool is
// closed during the wait.
bool checkDB(Pool& pool, const std::stop_token& stop = ThisLoopStopToken());

}  // namespace orvo::storage
