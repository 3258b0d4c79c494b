#include "replication/endpoints.h"

#include <algorithm>

#include "endpoint/api.h"
#include "replication/readings.h"
#include "replication/tables.h"
#include "users/access.h"

namespace orvo::replication {

namespace {

using namespace endpoint;

// A list reply: the records, or null when there are none.
template <class T>
Reply listReply(const std::vector<T>& list) {
  return Reply::OK(list.empty() ? Json(nullptr) : Json(list));
}

// The two parameters of every GET: the cursor and the batch size.
Param sinceParam() { return Param::Int("since").Help("获取此（毫秒级）时间戳之后的数据"); }
Param countParam() {
  return Param::Int("count")
      .Default(1000)
      .ValueBetween(100, 10000, "100~10000")
      .Help("获取的数据条数");
}

// A GET action: `load` (database, since, count; and the arguments, when it takes them) gives
// the records of the reply.
template <class Load>
Action getAction(storage::DB db, Load load) {
  return [db, load](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
    const int64_t since = args.Get<int64_t>("since"), count = args.Get<int64_t>("count");
    if constexpr (std::is_invocable_v<Load, storage::Pool&, int64_t, int64_t, const Args&>) {
      return listReply(load(*db, since, count, args));
    } else {
      return listReply(load(*db, since, count));
    }
  };
}

// A POST action that decodes the body as a list of `T` and hands it to `save`.
template <class T, class Save>
Action postAction(storage::DB db, Save save) {
  return [db, save](Args&, http::ResponseWriter&, http::Request& r) -> ActionResult {
    std::vector<T> list = DecodeBody<T>(r.body);
    save(*db, list);
    return Reply(200);
  };
}

}  // namespace

void RegisterReplication(Router& router, const GuardAction& guard, storage::DB db) {
  // A peer's batch of rows arrives whole in one body.
  constexpr size_t kBatchBodyLimit = 64u << 20;

  auto orvo = New("/api/orvo");
  // Beyond the cursor and the batch size, a puller that checks a range of rows it holds (for
  // rows written behind its cursor) names the range's end and what its copy comes to; when the
  // rows here come to the same, there is nothing to send.
  orvo->Handle(
      Handler("GET")
          .Help("获取设备心跳")
          .WithParams({sinceParam(), countParam(),
                       Param::Int("until").Help("只取此（毫秒级）时间戳之前的数据"),
                       Param::Int("held_count").Default(-1).Help("对方此范围内已有的数据条数"),
                       Param::Int("held_sum").Help("对方此范围内已有数据的时间戳之和")})
          .Actions(
              {guard, [db](Args& args, http::ResponseWriter&, http::Request&) -> ActionResult {
                 const int64_t since = args.Get<int64_t>("since");
                 const int64_t until = args.Get<int64_t>("until");
                 const Digest held{args.Get<int64_t>("held_count"), args.Get<int64_t>("held_sum")};
                 if (until > 0 && held.count >= 0 && heartbeatDigest(*db, since, until) == held) {
                   return listReply(std::vector<heartbeat>{});
                 }
                 return listReply(loadHeartbeats(*db, since, args.Get<int64_t>("count"), until));
               }}));
  orvo->Handle(
      Handler("POST")
          .Help("提交设备心跳")
          .WithParams({Param::Text("gateway").IsRequired().Help("网关名称")})
          .Actions(
              {guard, [db](Args& args, http::ResponseWriter&, http::Request& r) -> ActionResult {
                 std::vector<heartbeat> list = DecodeBody<heartbeat>(r.body);
                 std::string gateway = args.Get<std::string>("gateway");
                 return Reply::OK(std::to_string(acceptHeartbeats(*db, gateway, list)));
               }}));
  orvo->BodyLimit(kBatchBodyLimit);
  Register(orvo, {&router});

  auto network = New("/api/network");
  network->Handle(Handler("GET")
                      .Help("获取网络ID/名称对应关系")
                      .WithParams({sinceParam(), countParam()})
                      .Actions({guard, getAction(db, [](storage::Pool& p, int64_t since,
                                                        int64_t count, const Args& args) {
                                  // The pages list them too: a user sees the networks bound.
                                  std::vector<netInfo> list = loadNetworks(p, since, count);
                                  const users::Scope& scope = users::ScopeOf(args);
                                  std::erase_if(
                                      list, [&](const netInfo& n) { return !scope.Sees(n.Name); });
                                  return list;
                                })}));
  network->Handle(
      Handler("POST")
          .Help("提交网络ID/名称对应关系，数据通过BODY传输，JSON格式：\n\t\t\t    [\n\t\t\t        "
                "{\"name\": \"name\", \"title\": \"title\", \"updated\": "
                "\"1234567890\"},\n\t\t\t\t\t... "
                "...\n\t\t\t    ]")
          .Actions({guard, postAction<netInfo>(db, [](storage::Pool& p, const auto& list) {
                      saveNetworks(p, list);
                    })}));
  network->BodyLimit(kBatchBodyLimit);
  Register(network, {&router});

  auto params = New("/api/params");
  params->Handle(Handler("GET")
                     .Help("获取统计参数")
                     .WithParams({sinceParam(), countParam()})
                     .Actions({guard, getAction(db, loadParams)}));
  params->Handle(
      Handler("POST")
          .Help(
              "设置统计参数，通过BODY发送JSON格式的数据如下：\n\t\t\t    [\n\t\t\t        "
              "{\"name\": \"name\", \"value\": \"value\", \"updated\": 1234567890},\n\t\t\t\t\t... "
              "...\n\t\t\t    ]")
          .Actions({guard, postAction<orvoParam>(db, saveParams)}));
  params->BodyLimit(kBatchBodyLimit);
  Register(params, {&router});

  // The other readings of device days, on a path of their own that older peers do not know.
  auto readings = New("/api/readings");
  readings->Handle(Handler("GET")
                       .Help("获取设备每日其他读数")
                       .WithParams({sinceParam(), countParam()})
                       .Actions({guard, getAction(db, loadReadings)}));
  readings->Handle(
      Handler("POST")
          .Help("提交设备每日其他读数；返回下一批的起点（毫秒级时间戳）")
          .WithParams({Param::Text("gateway").IsRequired().Help("网关名称")})
          .Actions(
              {guard, [db](Args& args, http::ResponseWriter&, http::Request& r) -> ActionResult {
                 const std::vector<reading> list = DecodeBody<reading>(r.body);
                 const std::optional<int64_t> held = acceptReadings(*db, list);
                 int64_t next = 0;
                 if (held) {
                   next = *held;
                 } else if (list.empty()) {
                   next = readingsCursor(*db, args.Get<std::string>("gateway"));
                 } else {
                   for (const reading& x : list) next = std::max(next, x.Updated);
                 }
                 return Reply::OK(std::to_string(next));
               }}));
  readings->BodyLimit(kBatchBodyLimit);
  Register(readings, {&router});
}

}  // namespace orvo::replication
