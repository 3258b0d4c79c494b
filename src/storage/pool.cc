// The pool of connections, transactions and the liveness wait.

#include "storage/internal.h"

namespace orvo::storage {

// ---------------------------------------------------------------------------------------
// Pool

// A connection taken from a pool for one statement, given back at scope end.
class Lease {
 public:
  explicit Lease(Pool& p) : pool_(p), conn_(p.acquire()) {}
  ~Lease() { pool_.release(std::move(conn_)); }
  detail::Conn* operator->() { return conn_.get(); }

 private:
  Pool& pool_;
  std::unique_ptr<detail::Conn> conn_;
};

Pool::Pool(std::unique_ptr<Options> opts) : opts_(std::move(opts)) {
  limits_.max_idle = 2;
  jitter_.seed(std::random_device{}());
}

Pool::~Pool() = default;

void Pool::SetLimits(const ConnCtrl& c) {
  std::deque<std::unique_ptr<detail::Conn>> drop;
  {
    std::lock_guard lock(mu_);
    if (c.life_time.count() > 0) limits_.life_time = c.life_time;
    if (c.max_open > 0) limits_.max_open = c.max_open;
    if (c.max_idle > 0) limits_.max_idle = c.max_idle;
    if (c.idle_time.count() > 0) limits_.idle_time = c.idle_time;
    if (limits_.max_open > 0) limits_.max_idle = std::min(limits_.max_idle, limits_.max_open);
    while (static_cast<int>(idle_.size()) > limits_.max_idle) {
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
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
}

bool Pool::Pause(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, stop, d, [this] { return closed_; }) && !stop.stop_requested();
}

void Pool::SetRetryPause(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  retry_pause_ = d;
}

std::chrono::milliseconds Pool::retryPause() const {
  std::lock_guard lock(mu_);
  return retry_pause_;
}

std::chrono::seconds Pool::readTimeout() const { return std::chrono::seconds(opts_->read_timeout); }

void Pool::SetTxRetry(const TxRetry& r) {
  std::lock_guard lock(mu_);
  tx_retry_ = r;
  jitter_.seed(r.seed != 0 ? r.seed : std::random_device{}());
}

int Pool::txAttempts() const {
  std::lock_guard lock(mu_);
  return tx_retry_.attempts;
}

std::chrono::milliseconds Pool::backoff(int attempt) {
  std::lock_guard lock(mu_);
  int64_t cap = tx_retry_.first.count();
  for (int k = 1; k < attempt && cap < tx_retry_.most.count(); ++k) cap *= 2;
  cap = std::max<int64_t>(1, std::min(cap, tx_retry_.most.count()));
  return std::chrono::milliseconds(
      std::uniform_int_distribution<int64_t>(cap - cap / 2, cap)(jitter_));
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<int>(idle_.size()), waits_, waited_};
}

bool Pool::expired(const detail::Conn& c) const {
  const auto now = Clock::now();
  return (limits_.life_time.count() > 0 && now - c.created() > limits_.life_time) ||
         (limits_.idle_time.count() > 0 && now - c.returned() > limits_.idle_time);
}

std::unique_ptr<detail::Conn> Pool::acquire() {
  threadInit();
  std::unique_lock lock(mu_);
  for (bool waited = false;;) {
    if (closed_) Raise("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<detail::Conn> c = std::move(idle_.back());
      idle_.pop_back();
      const bool usable = !expired(*c);
      lock.unlock();
      if (usable && c->alive()) return c;
      c.reset();  // closed outside the lock
      lock.lock();
      --open_;
      continue;
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) {
      ++open_;
      lock.unlock();
      try {
        return open();
      } catch (...) {
        lock.lock();
        --open_;
        lock.unlock();
        cv_.notify_one();
        throw;
      }
    }
    if (!waited) ++waits_;
    waited = true;
    const auto start = Clock::now();
    cv_.wait(lock);
    waited_ += Clock::now() - start;
  }
}

std::unique_ptr<detail::Conn> Pool::open() {
  const size_t n = opts_->nodes.size();
  size_t first;
  {
    std::lock_guard lock(mu_);
    first = node_;
  }
  std::exception_ptr err;
  std::string why;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (first + k) % n;
    try {
      std::unique_ptr<detail::Conn> c = detail::Conn::open(*opts_, i);
      if (n > 1) useNode(i, why);
      return c;
    } catch (const DBError& e) {
      // A refused login or an unknown database is the same on every node.
      if (e.kind() != ErrorKind::kUnavailable) throw;
      if (!err) err = std::current_exception();
      why = e.what();
    }
  }
  std::rethrow_exception(err);
}

void Pool::useNode(size_t node, std::string_view why) {
  std::lock_guard lock(mu_);
  node_ = node;
  if (announced_ == node) return;
  if (!announced_) {
    Logf("[rowd] database %q uses node %s", opts_->name, opts_->nodes[node].addr);
  } else {
    Logf("[rowd] database %q moves from node %s to node %s (%s)", opts_->name,
         opts_->nodes[*announced_].addr, opts_->nodes[node].addr,
         why.empty() ? "a connection to it dropped" : why);
  }
  announced_ = node;
}

void Pool::release(std::unique_ptr<detail::Conn> c) {
  c->touch();
  if (c->nodeFailed() && opts_->nodes.size() > 1) {
    // New connections try the next node first; the next one that opens logs the move.
    std::lock_guard lock(mu_);
    if (node_ == c->node()) node_ = (node_ + 1) % opts_->nodes.size();
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !c->bad() && !expired(*c) &&
        static_cast<int>(idle_.size()) < limits_.max_idle) {
      idle_.push_back(std::move(c));
    } else {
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
  return l->run(sql, args, nullptr);
}

void Pool::each(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  Lease l(*this);
  l->each(sql, args, fn);
}

Result Pool::exec(std::string_view sql, std::span<const Value> args) {
  Lease l(*this);
  Result r;
  l->run(sql, args, &r);
  return r;
}

DB MustConnect(const DSN& dsn) {
  libraryInit();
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
    pool.release(std::move(c));
    throw;
  }
  return Tx(pool.shared_from_this(), std::move(c));
}

Tx::Tx(DB pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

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
  std::unique_ptr<detail::Conn> held = std::move(conn_);
  try {
    c.commit();
  } catch (...) {
    pool_->release(std::move(held));
    throw;
  }
  pool_->release(std::move(held));
  if (then) then();
}

Rows Tx::query(std::string_view sql, std::span<const Value> args) {
  return conn().run(sql, args, nullptr);
}

void Tx::each(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  conn().each(sql, args, fn);
}

Result Tx::exec(std::string_view sql, std::span<const Value> args) {
  Result r;
  conn().run(sql, args, &r);
  return r;
}

void Retrying(Pool& pool, std::string_view what, const std::function<void()>& run) {
  for (int attempt = 1;; ++attempt) {
    try {
      run();
      return;
    } catch (...) {
      const std::exception_ptr err = std::current_exception();
      const int attempts = pool.txAttempts();
      if (attempt >= attempts || !IsRetryable(err)) throw;
      const std::chrono::milliseconds pause = pool.backoff(attempt);
      Logf("[rowd] %s: %s; running it again in %dms (attempt %d of %d)", what, ErrorText(err),
           pause.count(), attempt + 1, attempts);
      if (!pool.Pause(pause)) throw;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Liveness

bool checkDB(Pool& pool, const std::stop_token& stop) {
  for (;;) {
    std::exception_ptr err;
    try {
      pool.Ping();
    } catch (...) {
      err = std::current_exception();
    }
    if (!IsBadDBConnection(err)) return true;
    const std::chrono::milliseconds pause = pool.retryPause();
    Logf("[rowd] database unreachable (%s), next try in %s", ErrorText(err),
         pause.count() % 1000 ? Sprintf("%dms", pause.count())
                              : Sprintf("%ds", pause.count() / 1000));
    if (!pool.Pause(pause, stop)) return false;
  }
}

}  // namespace orvo::storage
