#include "replication/peer.h"

#include <charconv>

#include "core/failure.h"
#include "endpoint/reply.h"
#include "http/http.h"

namespace orvo::replication {

namespace {

// A decimal integer with an optional sign and nothing else.
int64_t parseCursor(const Json& data) {
  if (!data.is_string()) Raisef("push reply: data %s is not a decimal string", data.dump());
  std::string text = data.get<std::string>();
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    Raisef("push reply: data %q is not a decimal integer", text);
  return value;
}

httpc::ClientResponse get(const std::string& url, milliseconds timeout, uint64_t reply_limit) {
  return httpc::SendRequest(
      {.method = "GET", .url = url, .timeout = timeout, .reply_limit = reply_limit});
}

// POSTs `body` as application/octet-stream.
httpc::ClientResponse post(const std::string& url, std::string body, milliseconds timeout,
                           uint64_t reply_limit) {
  return httpc::SendRequest({.method = "POST",
                             .url = url,
                             .body = std::move(body),
                             .contentType = "application/octet-stream",
                             .timeout = timeout,
                             .reply_limit = reply_limit});
}

// A peer of a version without the endpoint answers "404 page not found", or 405 for a method
// that its front end does not serve.
bool unknownPath(const httpc::ClientResponse& response) {
  return response.status == 404 || response.status == 405;
}

}  // namespace

Json ReplyData(const httpc::ClientResponse& response) {
  if (response.status != 200) Raise(httpc::StatusText(response));
  endpoint::Reply reply = endpoint::Reply::Parse(response.body);
  if (reply.Code != 200) {
    if (reply.mesg.empty()) Raisef("reply code %d", reply.Code);
    Raise(reply.mesg);
  }
  return reply.Data.value_or(Json(nullptr));
}

int64_t pushHeartbeats(const std::string& url, const std::string& gateway,
                       const std::vector<heartbeat>& list, milliseconds timeout,
                       uint64_t reply_limit) {
  std::string target = url + "/api/orvo?" + httpc::EncodeForm({{"gateway", {gateway}}});
  return parseCursor(ReplyData(post(target, EncodeBody(list), timeout, reply_limit)));
}

void pushNetworks(const std::string& url, const std::vector<netInfo>& list, milliseconds timeout,
                  uint64_t reply_limit) {
  ReplyData(post(url + "/api/network", EncodeBody(list), timeout, reply_limit));
}

void pushParams(const std::string& url, const std::vector<orvoParam>& list, milliseconds timeout,
                uint64_t reply_limit) {
  ReplyData(post(url + "/api/params", EncodeBody(list), timeout, reply_limit));
}

std::vector<heartbeat> pullHeartbeats(const std::string& url, int64_t since, int64_t count,
                                      milliseconds timeout, uint64_t reply_limit) {
  return DecodeList<heartbeat>(ReplyData(
      get(Sprintf("%s/api/orvo?since=%d&count=%d", url, since, count), timeout, reply_limit)));
}

std::vector<heartbeat> pullHeartbeats(const std::string& url, int64_t since, int64_t until,
                                      const Digest& held, int64_t count, milliseconds timeout,
                                      uint64_t reply_limit) {
  return DecodeList<heartbeat>(
      ReplyData(get(Sprintf("%s/api/orvo?since=%d&count=%d&until=%d&held_count=%d&held_sum=%d", url,
                            since, count, until, held.count, held.sum),
                    timeout, reply_limit)));
}

std::vector<netInfo> pullNetworks(const std::string& url, int64_t since, milliseconds timeout,
                                  uint64_t reply_limit) {
  return DecodeList<netInfo>(
      ReplyData(get(Sprintf("%s/api/network?since=%d", url, since), timeout, reply_limit)));
}

std::vector<orvoParam> pullParams(const std::string& url, int64_t since, milliseconds timeout,
                                  uint64_t reply_limit) {
  return DecodeList<orvoParam>(
      ReplyData(get(Sprintf("%s/api/params?since=%d", url, since), timeout, reply_limit)));
}

std::optional<int64_t> pushReadings(const std::string& url, const std::string& gateway,
                                    const std::vector<reading>& list, milliseconds timeout,
                                    uint64_t reply_limit) {
  std::string target = url + "/api/readings?" + httpc::EncodeForm({{"gateway", {gateway}}});
  const httpc::ClientResponse response = post(target, EncodeBody(list), timeout, reply_limit);
  if (unknownPath(response)) return std::nullopt;
  return parseCursor(ReplyData(response));
}

std::optional<std::vector<reading>> pullReadings(const std::string& url, int64_t since,
                                                 int64_t count, milliseconds timeout,
                                                 uint64_t reply_limit) {
  const httpc::ClientResponse response =
      get(Sprintf("%s/api/readings?since=%d&count=%d", url, since, count), timeout, reply_limit);
  if (unknownPath(response)) return std::nullopt;
  return DecodeList<reading>(ReplyData(response));
}

}  // namespace orvo::replication
