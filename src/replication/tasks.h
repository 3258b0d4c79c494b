#pragma once
// The background tasks that move heartbeat rows, network names, statistics parameters and the
// other readings of device days between instances, four per remote:
//   reporter (collecting instances): pushes its database's rows to the remote's endpoints;
//     heartbeats at once, networks after 23 s, parameters after 37 s; 1 s after a cycle that
//     had rows to send (failed or not), else 60 s.
//   fetcher (central instances): pulls the remote's rows into its database, with cursors read
//     from that database at every cycle; heartbeats at once, networks after 23 s, parameters
//     after 37 s; 1 s after a cycle that brought something new, else 60 s (also after a
//     failure).
// The readings task (`ReadingSync`) starts with the network task and paces itself as the
// heartbeat task of its side does.
// These are the defaults of `LoopTiming` (networks, params, busy, idle), which may change them.
// The remote's name is the gateway under which its heartbeat rows are filed centrally. A
// failed cycle is logged, keeps its cursor and stores nothing of its batch.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/localtime.h"
#include "core/stats_board.h"
#include "core/task.h"
#include "replication/peer.h"
#include "replication/pull.h"
#include "replication/readings.h"
#include "replication/tables.h"
#include "storage/db.h"

namespace orvo::replication {

inline constexpr int64_t kBatchSize = 1000;

// What the four tasks of one remote have done, for the metrics page: counted by the tasks
// with atomics, read by anyone at any time.
struct PeerStats {
  enum Table { kHeartbeats, kNetworks, kParams, kReadings };
  static constexpr const char* kTableNames[] = {"heartbeats", "networks", "parameters", "readings"};

  PeerStats(std::string direction, std::string remote, const storage::Pool* db)
      : direction(std::move(direction)), remote(std::move(remote)), db(db) {}

  const std::string direction;    // "push" (reporter) or "pull" (fetcher)
  const std::string remote;       // the remote's name: its gateway name centrally
  const storage::Pool* const db;  // the role database
  // Where the heartbeat rows stand, ms since the epoch: for a reporter the remote's newest time
  // stamp for the gateway as it last answered, for a fetcher the newest row of the remote held
  // when its last cycle began; -1 while unknown.
  std::atomic<int64_t> cursor{-1};
  std::array<std::atomic<uint64_t>, 4> failures{};  // failed cycles, by `Table`
};

// The statistics of the reporters and fetchers still running, in start order.
using PeerBoard = StatsBoard<PeerStats>;

// How a reporter that has pushed every row newer than the last ones it pushed looks for rows
// written behind them: each such cycle the rows updated at most `recent` before the newest one
// the remote holds, and every `whole` of `now` (and at the first cycle) every row above the
// floor. A row written further behind goes out with the next whole sweep.
struct Sweep {
  milliseconds recent = std::chrono::hours(48);
  milliseconds whole = std::chrono::hours(24);
  std::function<int64_t()> now = NowMs;  // ms since the epoch
};

// The reporter of one remote. Each cycle belongs to its own task (thread): the members a
// cycle uses are touched by that task only, and its requests reuse that thread's connection.
class Reporter {
 public:
  // `url` is the remote's normalised base address; `timeout` and `reply_limit` limit each
  // request; a cycle asks for `timing.busy` or `timing.idle`.
  Reporter(std::string name, std::string url, storage::DB db, milliseconds timeout = kPeerTimeout,
           const LoopTiming& timing = {}, uint64_t reply_limit = httpc::kReplyLimit,
           Sweep sweep = {});

  // Pushes up to one batch of the rows the remote does not hold as they are now (see
  // `PushRecord`, kept in the role database): rows newer than the last ones pushed first, and
  // once there are none, the rows written behind them. The first cycle pushes nothing and only
  // learns where the remote stands. Rows written behind are looked for as `Sweep` says. Every push,
  // empty or not, learns the remote's newest time stamp for the gateway; one below what it took
  // before makes the rows above it go again. Returns the pause before the next cycle: busy after
  // rows, idle when there were none.
  milliseconds heartbeatCycle();
  // Pushes the networks (parameters) after the cursor; the cursor becomes the "updated" of
  // the last record pushed. Returns the pause before the next cycle.
  milliseconds networkCycle();
  milliseconds paramCycle();
  // Pushes one batch of readings (`ReadingSync`); busy after readings went, else idle.
  milliseconds readingCycle();

  // The remote's newest time stamp for the gateway, as its last answer said; -1 while unknown.
  int64_t heartbeatCursor() const { return hbRemote_; }
  int64_t networkCursor() const { return netCursor_; }
  int64_t paramCursor() const { return paramCursor_; }
  // The statistics the task counts into, to be listed on a board.
  const std::shared_ptr<PeerStats>& stats() const { return stats_; }

 private:
  const std::string name_, url_;
  const storage::DB db_;
  const milliseconds timeout_;
  const uint64_t reply_limit_;
  const LoopTiming timing_;
  const Sweep sweep_;
  const std::shared_ptr<PeerStats> stats_;
  std::optional<PushRecord> pushed_;  // read at the first cycle that reaches the database
  int64_t hbHead_ = 0;                // rows below were walked since the last sweep
  int64_t wholeSwept_ = -1;           // when the last whole sweep began; -1: none yet
  int64_t hbRemote_ = -1;
  std::chrono::steady_clock::time_point forgotten_{};  // last pruning of the record
  int64_t netCursor_ = 0;
  int64_t paramCursor_ = 0;
  ReadingSync readings_;
};

// The fetcher of one remote. Each cycle returns how much new it brought: the number of
// heartbeat rows newer than its cursor (the rows at the cursor's own time stamp come with every
// pull and are stored again, but do not count, so a remote with nothing new leaves the task
// idle) or, without any, of rows written behind the cursor (`HeartbeatPull`), or the number of
// networks (parameters) received; 0 after a failure.
class Fetcher {
 public:
  Fetcher(std::string name, std::string url, storage::DB db, milliseconds timeout = kPeerTimeout,
          uint64_t reply_limit = httpc::kReplyLimit);

  int64_t heartbeatCycle();
  // The network and parameter cursors are the newest time stamps of the whole table, shared
  // by every remote.
  int64_t networkCycle();
  int64_t paramCycle();
  // Pulls one batch of readings (`ReadingSync`): how many came that are newer than the cursor.
  int64_t readingCycle();
  // The statistics the task counts into, to be listed on a board.
  const std::shared_ptr<PeerStats>& stats() const { return stats_; }

 private:
  const std::string name_, url_;
  const storage::DB db_;
  const milliseconds timeout_;
  const uint64_t reply_limit_;
  const std::shared_ptr<PeerStats> stats_;
  HeartbeatPull heartbeats_;
  ReadingSync readings_;
};

// Starts the reporter's four tasks for every remote (name to normalised address) on the role
// database `db`, listing each remote's statistics on `board`; no reply of a remote may be
// larger than `reply_limit` bytes. Returns at once.
void startReporter(Background& loops, const std::map<std::string, std::string>& remotes,
                   storage::DB db, PeerBoard& board, const LoopTiming& timing = {},
                   uint64_t reply_limit = httpc::kReplyLimit);

// Starts the fetcher's four tasks for every remote (name to normalised address) on the role
// database `db`, listing each remote's statistics on `board`; no reply of a remote may be
// larger than `reply_limit` bytes. Returns at once.
void startFetcher(Background& loops, const std::map<std::string, std::string>& remotes,
                  storage::DB db, PeerBoard& board, const LoopTiming& timing = {},
                  uint64_t reply_limit = httpc::kReplyLimit);

}  // namespace orvo::replication
