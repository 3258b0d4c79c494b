#pragma once
// What the parts of the database helper share: the options a connection is opened with
// (dsn.cc), one connection with its statement cache (connection.cc), which the pool and
// transactions hand out (pool.cc). Not for use outside storage; callers include storage/db.h.

#include <mysql.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/db.h"

namespace orvo::storage {

using Clock = std::chrono::steady_clock;

struct Pool::Options {
  struct Node {
    std::string host;
    unsigned port = 3306;
    std::string addr;  // host:port as shown in errors and the log
  };
  std::vector<Node> nodes;  // one, or the nodes of a cluster in the configured order
  std::string user, pass, name;
  std::string charset = "utf8mb4";
  bool parse_time = true;
  bool utc = false;
  // Seconds; 0: no limit. A hung server or a host gone without a word holds a caller at
  // most this long (a connect, one read or write of a statement), then fails as unavailable.
  unsigned connect_timeout = 5, read_timeout = 60, write_timeout = 60;
};

// The options of `dsn`; raises on an invalid DSN or parameter, reports an unknown parameter on
// standard error.
std::unique_ptr<Pool::Options> decodeOptions(const DSN& d);

// Initialises the client library once, before the first connection.
void libraryInit();
// Registers the calling thread with the client library for as long as it lives.
void threadInit();

namespace detail {

// One connection with its statement cache. Used by one thread at a time: the holder of a
// pool's lease or of a transaction.
class Conn {
 public:
  // Connects to node `node` of `o`, which must outlive the connection; raises the connect
  // failure. With several nodes, one that says it is not ready for statements (a cluster node
  // that is joining or cut off) fails as unavailable.
  static std::unique_ptr<Conn> open(const Pool::Options& o, size_t node);
  ~Conn();

  // False when the server closed the connection while it sat idle (it then has something
  // to read: the end of the stream or a last error packet).
  bool alive() const;

  bool bad() const { return bad_; }
  // The index of the node in the options.
  size_t node() const { return node_; }
  // True once a statement found the node gone or not ready for statements.
  bool nodeFailed() const { return node_failed_; }
  Clock::time_point created() const { return created_; }
  Clock::time_point returned() const { return returned_; }
  void touch() { returned_ = Clock::now(); }

  // Runs a prepared statement: its rows, or with `res` its counts and no rows.
  Rows run(std::string_view sql, std::span<const Value> args, Result* res);
  // Runs a prepared statement and hands each row to `fn` as it is read.
  void each(std::string_view sql, std::span<const Value> args, const RowFn& fn);
  // Runs a statement without parameters or result over the text protocol (transaction
  // control); raises its error.
  void command(std::string_view sql);
  void ping();
  void commit();
  // Never raises: a connection whose rollback fails is not used again.
  void rollback();

 private:
  Conn(MYSQL* m, const Pool::Options& o, size_t node) : m_(m), opts_(o), node_(node) {}

  // Notes what the failure `code` says about the connection and its node.
  void mark(unsigned code);
  MYSQL_STMT* prepare(std::string_view sql, std::span<const Value> args);
  static void bindParam(MYSQL_BIND& b, unsigned long& len, const Value& v);
  // Prepares and executes a statement with `args` bound; raises its failure.
  MYSQL_STMT* execute(std::string_view sql, std::span<const Value> args);
  // Reads the rows of the executed statement `st` one at a time: the column names go to
  // `columns` when given, each row to `fn`. The result is freed however the read ends.
  void fetch(MYSQL_STMT* st, std::string_view sql, std::span<const Value> args,
             std::vector<std::string>* columns, const RowFn& fn);
  // Raises the error of `st` after dropping it from the cache.
  [[noreturn]] void stmtFail(MYSQL_STMT* st, std::string_view sql, std::span<const Value> args);
  // Logs the failing statement and raises its error.
  [[noreturn]] void fail(std::string_view sql, std::span<const Value> args, unsigned code,
                         const std::string& text);

  MYSQL* m_;
  const Pool::Options& opts_;
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;  // prepared statements by their text
  size_t node_;
  bool bad_ = false;          // never to be used again
  bool node_failed_ = false;  // the node went away or is not ready
  Clock::time_point created_ = Clock::now();
  Clock::time_point returned_ = created_;
};

}  // namespace detail
}  // namespace orvo::storage
