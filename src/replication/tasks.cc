#include "replication/tasks.h"

#include <algorithm>
#include <memory>

#include "core/localtime.h"
#include "core/task.h"
#include "logger/logger.h"
#include "replication/tables.h"

namespace orvo::replication {

namespace {

// Runs one cycle's work as a boundary: a failure is logged with the task and the remote,
// counted in `stats` and goes no further.
void guarded(std::string_view task, PeerStats& stats, PeerStats::Table table,
             const std::function<void()>& work) {
  Catch(work, [&](std::exception_ptr err) -> std::exception_ptr {
    if (err) {
      stats.failures[table].fetch_add(1, std::memory_order_relaxed);
      logger::Log("{{task}} {{remote}} failed: {{error}}", "task", task, "remote", stats.remote,
                  "error", err);
    }
    return nullptr;
  });
}

// How long the record of a pushed row is kept: a little longer than retention keeps the row.
constexpr milliseconds kPushedKept = std::chrono::hours(24 * 366);

int64_t tableCursor(storage::Pool& db, std::string_view sql) {
  int64_t cursor = 0;
  storage::Scan(storage::Query(db, sql), cursor);
  return cursor;
}

}  // namespace

Reporter::Reporter(std::string name, std::string url, storage::DB db, milliseconds timeout,
                   const LoopTiming& timing, uint64_t reply_limit, Sweep sweep)
    : name_(std::move(name)),
      url_(std::move(url)),
      db_(std::move(db)),
      timeout_(timeout),
      reply_limit_(reply_limit),
      timing_(timing),
      sweep_(std::move(sweep)),
      stats_(std::make_shared<PeerStats>("push", name_, db_.get())),
      readings_(ReadingSync::kPush, name_, url_, db_, kBatchSize, timeout_, reply_limit_) {}

milliseconds Reporter::heartbeatCycle() {
  PushRecord::Rows page;
  guarded("push heartbeats to", *stats_, PeerStats::kHeartbeats, [&] {
    if (!storage::checkDB(*db_)) return;  // stopped
    if (!pushed_) pushed_.emplace(*db_, name_);
    // Rows written behind lag what the remote holds (the newest it took), not the clock: a
    // collector catching up writes them days back.
    auto recent = [&] { return std::max(pushed_->floor(), hbRemote_ - sweep_.recent.count()); };
    const bool looked = pushed_->started();
    if (looked) {
      page = pushed_->load(hbHead_, kBatchSize);
      if (page.rows.empty()) {  // a sweep for rows written behind: the recent ones, or all
        const int64_t now = sweep_.now();
        int64_t from = recent();
        if (wholeSwept_ < 0 || now - wholeSwept_ >= sweep_.whole.count() || now < wholeSwept_) {
          wholeSwept_ = now;
          from = pushed_->floor();
        }
        if (hbHead_ > from) {
          hbHead_ = from;
          page = pushed_->load(hbHead_, kBatchSize);
        }
      }
    }
    hbRemote_ = pushHeartbeats(url_, name_, page.rows, timeout_, reply_limit_);
    stats_->cursor.store(hbRemote_, std::memory_order_relaxed);
    if (!pushed_->note(page, hbRemote_)) {
      hbHead_ = pushed_->floor();
    } else if (!page.rows.empty()) {
      hbHead_ = page.rows.back().Updated;
    } else {
      // Every row from where this cycle looked on is pushed: the next ones begin at the recent.
      if (looked) hbHead_ = recent();
      if (std::chrono::steady_clock::now() - forgotten_ > std::chrono::hours(1)) {
        pushed_->forget(NowMs() - kPushedKept.count());
        forgotten_ = std::chrono::steady_clock::now();
      }
    }
  });
  return page.rows.empty() ? timing_.idle : timing_.busy;
}

milliseconds Reporter::networkCycle() {
  std::vector<netInfo> list;
  guarded("push networks to", *stats_, PeerStats::kNetworks, [&] {
    if (!storage::checkDB(*db_)) return;  // stopped
    list = loadNetworks(*db_, netCursor_, kBatchSize);
    if (list.empty()) return;
    pushNetworks(url_, list, timeout_, reply_limit_);
    netCursor_ = list.back().Updated;
  });
  return list.empty() ? timing_.idle : timing_.busy;
}

milliseconds Reporter::paramCycle() {
  std::vector<orvoParam> list;
  guarded("push parameters to", *stats_, PeerStats::kParams, [&] {
    if (!storage::checkDB(*db_)) return;  // stopped
    list = loadParams(*db_, paramCursor_, kBatchSize);
    if (list.empty()) return;
    pushParams(url_, list, timeout_, reply_limit_);
    paramCursor_ = list.back().Updated;
  });
  return list.empty() ? timing_.idle : timing_.busy;
}

milliseconds Reporter::readingCycle() {
  int64_t moved = 0;
  guarded("push readings to", *stats_, PeerStats::kReadings, [&] {
    if (!storage::checkDB(*db_)) return;  // stopped
    moved = readings_.cycle();
  });
  return moved > 0 ? timing_.busy : timing_.idle;
}

Fetcher::Fetcher(std::string name, std::string url, storage::DB db, milliseconds timeout,
                 uint64_t reply_limit)
    : name_(std::move(name)),
      url_(std::move(url)),
      db_(std::move(db)),
      timeout_(timeout),
      reply_limit_(reply_limit),
      stats_(std::make_shared<PeerStats>("pull", name_, db_.get())),
      heartbeats_(name_, url_, db_, kBatchSize, timeout_, reply_limit_),
      readings_(ReadingSync::kPull, name_, url_, db_, kBatchSize, timeout_, reply_limit_) {}

int64_t Fetcher::heartbeatCycle() {
  int64_t fresh = 0;
  guarded("fetch heartbeats from", *stats_, PeerStats::kHeartbeats, [&] {
    const int64_t cursor = gatewayCursor(*db_, name_);
    stats_->cursor.store(cursor, std::memory_order_relaxed);
    fresh = heartbeats_.cycle(cursor);
  });
  return fresh;
}

int64_t Fetcher::networkCycle() {
  int64_t received = 0;
  guarded("fetch networks from", *stats_, PeerStats::kNetworks, [&] {
    int64_t cursor = tableCursor(*db_, "SELECT IFNULL(MAX(updated),0) FROM orvo_networks");
    std::vector<netInfo> list = pullNetworks(url_, cursor, timeout_, reply_limit_);
    saveNetworks(*db_, list, true);
    received = static_cast<int64_t>(list.size());
  });
  return received;
}

int64_t Fetcher::paramCycle() {
  int64_t received = 0;
  guarded("fetch parameters from", *stats_, PeerStats::kParams, [&] {
    int64_t cursor = tableCursor(*db_, "SELECT IFNULL(MAX(updated),0) FROM orvo_params");
    std::vector<orvoParam> list = pullParams(url_, cursor, timeout_, reply_limit_);
    saveParams(*db_, list);
    received = static_cast<int64_t>(list.size());
  });
  return received;
}

int64_t Fetcher::readingCycle() {
  int64_t moved = 0;
  guarded("fetch readings from", *stats_, PeerStats::kReadings, [&] { moved = readings_.cycle(); });
  return moved;
}

void startReporter(Background& loops, const std::map<std::string, std::string>& remotes,
                   storage::DB db, PeerBoard& board, const LoopTiming& timing,
                   uint64_t reply_limit) {
  for (const auto& [name, addr] : remotes) {
    auto r = std::make_shared<Reporter>(name, addr, db, kPeerTimeout, timing, reply_limit);
    board.Add(r->stats());
    loops.Start("reporter heartbeats " + name, milliseconds(0),
                [r] { return r->heartbeatCycle(); });
    loops.Start("reporter networks " + name, timing.networks, [r] { return r->networkCycle(); });
    loops.Start("reporter parameters " + name, timing.params, [r] { return r->paramCycle(); });
    loops.Start("reporter readings " + name, timing.networks, [r] { return r->readingCycle(); });
  }
}

void startFetcher(Background& loops, const std::map<std::string, std::string>& remotes,
                  storage::DB db, PeerBoard& board, const LoopTiming& timing,
                  uint64_t reply_limit) {
  auto pause = [timing](int64_t n) { return n > 0 ? timing.busy : timing.idle; };
  for (const auto& [name, url] : remotes) {
    auto f = std::make_shared<Fetcher>(name, url, db, kPeerTimeout, reply_limit);
    board.Add(f->stats());
    loops.Start("fetcher heartbeats " + name, milliseconds(0),
                [f, pause] { return pause(f->heartbeatCycle()); });
    loops.Start("fetcher networks " + name, timing.networks,
                [f, pause] { return pause(f->networkCycle()); });
    loops.Start("fetcher parameters " + name, timing.params,
                [f, pause] { return pause(f->paramCycle()); });
    loops.Start("fetcher readings " + name, timing.networks,
                [f, pause] { return pause(f->readingCycle()); });
  }
}

}  // namespace orvo::replication
