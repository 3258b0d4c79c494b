#pragma once
// The HTTP side of replication: pushing batches to a peer instance's endpoints and pulling
// batches from them, over the shared HTTP client. Every request has an overall limit, 60 s
// unless the caller sets another. A reply counts only when its HTTP status is 200 and it is
// the JSON reply envelope with code 200; anything else raises (the status text, or the
// envelope's message). A redirect is not followed but raises its status ("302 Found"), and a
// reply body beyond `reply_limit` bytes raises too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "httpc/http_do.h"
#include "replication/records.h"
#include "replication/tables.h"

namespace orvo::replication {

using std::chrono::milliseconds;

// The limit of one request to a peer unless a caller sets its own.
inline constexpr milliseconds kPeerTimeout = std::chrono::seconds(60);

// The "data" of a successful reply (null when absent); raises for a status other than 200,
// a body that is not the reply envelope, or an envelope whose code is not 200.
Json ReplyData(const httpc::ClientResponse& response);

// Each call below is one request on the calling thread's connection (kept alive between
// calls), limited to `timeout` and to replies of `reply_limit` bytes.

// POST <url>/api/orvo?gateway=<gateway>: returns the peer's newest time stamp for the
// gateway, which its reply carries as a decimal string.
int64_t pushHeartbeats(const std::string& url, const std::string& gateway,
                       const std::vector<heartbeat>& list, milliseconds timeout = kPeerTimeout,
                       uint64_t reply_limit = httpc::kReplyLimit);
// POST <url>/api/network.
void pushNetworks(const std::string& url, const std::vector<netInfo>& list,
                  milliseconds timeout = kPeerTimeout, uint64_t reply_limit = httpc::kReplyLimit);
// POST <url>/api/params.
void pushParams(const std::string& url, const std::vector<orvoParam>& list,
                milliseconds timeout = kPeerTimeout, uint64_t reply_limit = httpc::kReplyLimit);

// GET <url>/api/orvo?since=<since>&count=<count>.
std::vector<heartbeat> pullHeartbeats(const std::string& url, int64_t since, int64_t count,
                                      milliseconds timeout = kPeerTimeout,
                                      uint64_t reply_limit = httpc::kReplyLimit);
// The same for the rows below `until` only, adding &until=<until>&held_count=..&held_sum=..:
// a peer that knows these parameters answers with nothing when its rows of the range come to
// `held` too, and with the range's rows otherwise; an older peer ignores them and answers as
// the call above.
std::vector<heartbeat> pullHeartbeats(const std::string& url, int64_t since, int64_t until,
                                      const Digest& held, int64_t count,
                                      milliseconds timeout = kPeerTimeout,
                                      uint64_t reply_limit = httpc::kReplyLimit);
// GET <url>/api/network?since=<since> (the peer's default count applies).
std::vector<netInfo> pullNetworks(const std::string& url, int64_t since,
                                  milliseconds timeout = kPeerTimeout,
                                  uint64_t reply_limit = httpc::kReplyLimit);
// GET <url>/api/params?since=<since>.
std::vector<orvoParam> pullParams(const std::string& url, int64_t since,
                                  milliseconds timeout = kPeerTimeout,
                                  uint64_t reply_limit = httpc::kReplyLimit);

// POST <url>/api/readings?gateway=<gateway>: the time stamp the receiver wants the next batch
// to start from; nothing when the peer does not know the endpoint (404 or 405). Other failures
// raise as the other peer calls do.
std::optional<int64_t> pushReadings(const std::string& url, const std::string& gateway,
                                    const std::vector<reading>& list,
                                    milliseconds timeout = kPeerTimeout,
                                    uint64_t reply_limit = httpc::kReplyLimit);
// GET <url>/api/readings?since=<since>&count=<count>; nothing when the peer does not know it.
std::optional<std::vector<reading>> pullReadings(const std::string& url, int64_t since,
                                                 int64_t count, milliseconds timeout = kPeerTimeout,
                                                 uint64_t reply_limit = httpc::kReplyLimit);

}  // namespace orvo::replication
