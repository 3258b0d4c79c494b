/*
 * Keeps alarm events in the orvo_events table and serves them at /api/event. A POST has its
 * parameters checked, is stamped with the time of receipt and is stored through persist; a GET
 * lists the table, newest first, through getEvents. Beside the requests, a background loop deletes
 * rows by level and age. These paths share no state in memory and meet only in the database.
 */
#include "events/events.h"

#include <ctime>

#include "core/failure.h"
#include "core/localtime.h"
#include "core/task.h"
#include "endpoint/api.h"
#include "logger/logger.h"

namespace orvo::events {
namespace {

constexpr int64_t kDayMs = 86400000;

// An unlisted type gives "" and not null, so the result can always be turned into a JSON string.
const char* iconOf(const std::string& type) {
  if (type == "server") return "bi-server";
  if (type == "device") return "bi-router";
  if (type == "extern") return "bi-plugin";
  if (type == "other") return "bi-info-circle";
  return "";
}

}  // namespace

// Source, title and detail together identify an event. A repeat replaces the earlier row and
// brings its own level, type and time, so it moves up the list and its expiry starts again. One
// transaction holds both statements, so a failed insert does not lose the old row.
void persist(storage::Pool& db, const Event& e) {
  // Run twice (a commit lost with its node), the pair still leaves one row for the event.
  storage::InTx(db, "event", [&](storage::Tx& tx) {
    storage::Exec(tx, "DELETE FROM orvo_events WHERE source=? AND title=? AND detail=?", e.source,
                  e.title, e.detail);
    storage::Exec(tx,
                  "INSERT INTO orvo_events (source,level,type, title,detail,received) VALUES "
                  "(?,?,?,?,?,?)",
                  e.source, e.level, e.type, e.title, e.detail, e.received);
  });
}

endpoint::Json getEvents(storage::Operator& db) {
  endpoint::Json out = endpoint::Json::array();
  for (const storage::Record& r :
       storage::FetchRows(storage::Query(db, "SELECT * FROM orvo_events ORDER BY received DESC"))) {
    endpoint::Json e = endpoint::Json::object();
    e["detail"] = r.Str("detail");
    e["from"] = r.Str("source");
    e["icon"] = iconOf(r.Str("type"));
    e["level"] = r.Int("level");
    e["time"] = LocalDateTime(r.Int("received"));
    e["title"] = r.Str("title");
    out.push_back(std::move(e));
  }
  return out;
}

int64_t clearExpiredEvents(storage::Operator& db, int64_t nowMs) {
  // Higher levels are kept longer. If nowMs is the start of day 10, level 0 goes when received
  // before day 9, level 1 before day 8 and level 2 before day 7. The comparison is strict, so a
  // row exactly at its limit stays until a later run.
  const int64_t ra =
      storage::Exec(db,
                    "DELETE FROM orvo_events WHERE (level<=0 AND received<?) OR (level=1 AND "
                    "received<?) OR (level>=2 AND received<?)",
                    nowMs - kDayMs, nowMs - 2 * kDayMs, nowMs - 3 * kDayMs)
          .RowsAffected();
  if (ra == 0) {
    logger::Dbg("orvo_event: 没有过期的事件");
  } else {
    logger::Log("orvo_event: 删除了{{ra}}条过期事件", "ra", ra);
  }
  return ra;
}

void startEventExpiry(Background& loops, storage::DB db, std::chrono::milliseconds every) {
  // The lambda takes copies of db and every because it runs after this function has returned.
  loops.Start(
      "event expiry", std::chrono::milliseconds(0),
      [db, every] {
        clearExpiredEvents(*db, NowMs());
        return every;
      },
      every);
}

void RegisterEvents(endpoint::Router& router, const endpoint::GuardAction& guard, storage::DB db) {
  using namespace endpoint;
  auto api = New("/api/event");
  api->Handle(Handler("GET")
                  .Help("获取告警事件")
                  .Actions({[db](Args&, http::ResponseWriter&, http::Request&) -> ActionResult {
                    return Reply::OK(getEvents(*db));
                  }}));
  api->Handle(
      Handler("POST")
          .Help("接收告警事件")
          .WithParams({Param::Text("source").Help("来源"),
                       Param::Int("level")
                           .ValueIsOneOf({0, 1, 2}, "0=正常；1=WARNING；2=ERROR")
                           .Help("重要性级别"),
                       Param::Text("type")
                           .ValueIsOneOf({"server", "device", "extern", "other"},
                                         "server、device、extern或other")
                           .Help("事件类型"),
                       Param::Text("title").Help("标题"), Param::Text("detail").Help("详情")})
          .Actions({guard, [db](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
                      Event e{args.Get<std::string>("source"), args.Get<int64_t>("level"),
                              args.Get<std::string>("type"),   args.Get<std::string>("title"),
                              args.Get<std::string>("detail"), NowMs()};
                      // An event with an empty source is not stored, yet the sender still gets
                      // 200.
                      if (!e.source.empty()) persist(*db, e);
                      return Reply(200);
                    }}));
  Register(api, {&router});
}

}  // namespace orvo::events
