#include "replication/tasks.h"

#include <memory>

#include "core/config.h"
#include "core/task.h"
#include "logger/logger.h"
#include "replication/tables.h"

namespace orvo::replication {

namespace {

using namespace std::chrono_literals;

constexpr milliseconds kBusy = 1s, kIdle = 60s;

// Runs one cycle's work as a boundary: a failure is logged with the task and the remote and
// goes no further. Returns whether the work completed.
bool guarded(std::string_view task, const std::string& remote, const std::function<void()>& work) {
  bool failed = false;
  Catch(work, [&](std::exception_ptr err) -> std::exception_ptr {
    if (err) {
      failed = true;
      logger::Log("{{task}} {{remote}} failed: {{error}}", "task", task, "remote", remote, "error",
                  err);
    }
    return nullptr;
  });
  return !failed;
}

int64_t tableCursor(storage::Pool& db, std::string_view sql) {
  int64_t cursor = 0;
  storage::Scan(storage::Query(db, sql), cursor);
  return cursor;
}

}  // namespace

Reporter::Reporter(std::string name, std::string url, storage::DB db, milliseconds timeout)
    : name_(std::move(name)), url_(std::move(url)), db_(std::move(db)), timeout_(timeout) {}

milliseconds Reporter::heartbeatCycle() {
  std::vector<heartbeat> list;
  guarded("push heartbeats to", name_, [&] {
    if (hbCursor_ >= 0) list = loadHeartbeats(*db_, hbCursor_, kBatchSize);
    hbCursor_ = pushHeartbeats(url_, name_, list, timeout_);
  });
  return list.empty() ? kIdle : kBusy;
}

milliseconds Reporter::networkCycle() {
  std::vector<netInfo> list;
  guarded("push networks to", name_, [&] {
    list = loadNetworks(*db_, netCursor_, kBatchSize);
    if (list.empty()) return;
    pushNetworks(url_, list, timeout_);
    netCursor_ = list.back().Updated;
  });
  return list.empty() ? kIdle : kBusy;
}

milliseconds Reporter::paramCycle() {
  std::vector<orvoParam> list;
  guarded("push parameters to", name_, [&] {
    list = loadParams(*db_, paramCursor_, kBatchSize);
    if (list.empty()) return;
    pushParams(url_, list, timeout_);
    paramCursor_ = list.back().Updated;
  });
  return list.empty() ? kIdle : kBusy;
}

Fetcher::Fetcher(std::string name, std::string url, storage::DB db, milliseconds timeout)
    : name_(std::move(name)), url_(std::move(url)), db_(std::move(db)), timeout_(timeout) {}

int64_t Fetcher::heartbeatCycle() {
  int64_t stored = 0;
  guarded("fetch heartbeats from", name_, [&] {
    int64_t cursor = gatewayCursor(*db_, name_);
    stored = persistHeartbeats(*db_, name_, pullHeartbeats(url_, cursor, kBatchSize, timeout_));
  });
  return stored;
}

int64_t Fetcher::networkCycle() {
  int64_t received = 0;
  guarded("fetch networks from", name_, [&] {
    int64_t cursor = tableCursor(*db_, "SELECT IFNULL(MAX(updated),0) FROM orvo_networks");
    std::vector<netInfo> list = pullNetworks(url_, cursor, timeout_);
    saveNetworks(*db_, list, true);
    received = static_cast<int64_t>(list.size());
  });
  return received;
}

int64_t Fetcher::paramCycle() {
  int64_t received = 0;
  guarded("fetch parameters from", name_, [&] {
    int64_t cursor = tableCursor(*db_, "SELECT IFNULL(MAX(updated),0) FROM orvo_params");
    std::vector<orvoParam> list = pullParams(url_, cursor, timeout_);
    saveParams(*db_, list);
    received = static_cast<int64_t>(list.size());
  });
  return received;
}

void startReporter(const std::map<std::string, std::string>& remotes, storage::DB db) {
  for (const auto& [name, addr] : remotes) {
    auto r = std::make_shared<Reporter>(name, orvoUrl(addr, config().port), db);
    StartBackground("reporter heartbeats " + name, 0ms, [r] { return r->heartbeatCycle(); });
    StartBackground("reporter networks " + name, 23s, [r] { return r->networkCycle(); });
    StartBackground("reporter parameters " + name, 37s, [r] { return r->paramCycle(); });
  }
}

void startFetcher(const std::map<std::string, std::string>& remotes, storage::DB db) {
  auto pause = [](int64_t n) { return n > 0 ? kBusy : kIdle; };
  for (const auto& [name, url] : remotes) {
    auto f = std::make_shared<Fetcher>(name, url, db);
    StartBackground("fetcher heartbeats " + name, 0ms,
                    [f, pause] { return pause(f->heartbeatCycle()); });
    StartBackground("fetcher networks " + name, 23s,
                    [f, pause] { return pause(f->networkCycle()); });
    StartBackground("fetcher parameters " + name, 37s,
                    [f, pause] { return pause(f->paramCycle()); });
  }
}

}  // namespace orvo::replication
