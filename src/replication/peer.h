#pragma once
// The HTTP side of replication: pushing batches to a peer instance's endpoints and pulling
// batches from them. Every request has an overall limit of 60 s. A reply counts only when
// its HTTP status is 200 and it is the JSON reply envelope with code 200; anything else
// raises (the status text, or the envelope's message).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "replication/records.h"

namespace orvo::replication {

// One connection handle to peers, reused across requests (keep-alive). Belongs to one
// thread at a time.
class PeerClient {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };

  PeerClient();
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // Raises on a transport failure or when the 60 s run out.
  Response Get(const std::string& url);
  // POSTs `body` as application/octet-stream.
  Response Post(const std::string& url, const std::string& body);

 private:
  Response perform(const std::string& url, const std::string* body);
  void* curl_;
};

// The "data" of a successful reply (null when absent); raises for a status other than 200,
// a body that is not the reply envelope, or an envelope whose code is not 200.
Json ReplyData(const PeerClient::Response& response);

// POST <url>/api/orvo?gateway=<gateway>: returns the peer's newest time stamp for the
// gateway, which its reply carries as a decimal string.
int64_t pushHeartbeats(PeerClient& client, const std::string& url, const std::string& gateway,
                       const std::vector<heartbeat>& list);
// POST <url>/api/network.
void pushNetworks(PeerClient& client, const std::string& url, const std::vector<netInfo>& list);
// POST <url>/api/params.
void pushParams(PeerClient& client, const std::string& url, const std::vector<orvoParam>& list);

// GET <url>/api/orvo?since=<since>&count=<count>.
std::vector<heartbeat> pullHeartbeats(PeerClient& client, const std::string& url, int64_t since,
                                      int64_t count);
// GET <url>/api/network?since=<since> (the peer's default count applies).
std::vector<netInfo> pullNetworks(PeerClient& client, const std::string& url, int64_t since);
// GET <url>/api/params?since=<since>.
std::vector<orvoParam> pullParams(PeerClient& client, const std::string& url, int64_t since);

}  // namespace orvo::replication
