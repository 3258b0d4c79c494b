#include "replication/peer.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "core/failure.h"
#include "endpoint/http.h"
#include "endpoint/reply.h"

namespace orvo::replication {

namespace {

constexpr long kTimeoutSeconds = 60;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

CURL* handle(void* p) { return static_cast<CURL*>(p); }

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

// Percent-encodes a query value; names of letters, digits and "-._~" stay as they are.
std::string escape(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

PeerClient::PeerClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
  Assert(curl_ != nullptr, "curl_easy_init failed");
}

PeerClient::~PeerClient() { curl_easy_cleanup(handle(curl_)); }

PeerClient::Response PeerClient::Get(const std::string& url) { return perform(url, nullptr); }

PeerClient::Response PeerClient::Post(const std::string& url, const std::string& body) {
  return perform(url, &body);
}

PeerClient::Response PeerClient::perform(const std::string& url, const std::string* body) {
  CURL* c = handle(curl_);
  curl_easy_reset(c);
  Response resp;
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue": the body goes out with the request at once.
  headers = curl_slist_append(headers, "Expect:");
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) Raisef("%s %s: %s", body ? "POST" : "GET", url, curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

Json ReplyData(const PeerClient::Response& response) {
  if (response.status != 200)
    Raisef("%d %s", response.status, endpoint::StatusText(static_cast<int>(response.status)));
  endpoint::Reply reply = endpoint::Reply::Parse(response.body);
  if (reply.Code != 200) {
    if (reply.mesg.empty()) Raisef("reply code %d", reply.Code);
    Raise(reply.mesg);
  }
  return reply.Data.value_or(Json(nullptr));
}

int64_t pushHeartbeats(PeerClient& client, const std::string& url, const std::string& gateway,
                       const std::vector<heartbeat>& list) {
  std::string target = url + "/api/orvo?gateway=" + escape(gateway);
  return parseCursor(ReplyData(client.Post(target, EncodeBody(list))));
}

void pushNetworks(PeerClient& client, const std::string& url, const std::vector<netInfo>& list) {
  ReplyData(client.Post(url + "/api/network", EncodeBody(list)));
}

void pushParams(PeerClient& client, const std::string& url, const std::vector<orvoParam>& list) {
  ReplyData(client.Post(url + "/api/params", EncodeBody(list)));
}

std::vector<heartbeat> pullHeartbeats(PeerClient& client, const std::string& url, int64_t since,
                                      int64_t count) {
  return DecodeList<heartbeat>(
      ReplyData(client.Get(Sprintf("%s/api/orvo?since=%d&count=%d", url, since, count))));
}

std::vector<netInfo> pullNetworks(PeerClient& client, const std::string& url, int64_t since) {
  return DecodeList<netInfo>(ReplyData(client.Get(Sprintf("%s/api/network?since=%d", url, since))));
}

std::vector<orvoParam> pullParams(PeerClient& client, const std::string& url, int64_t since) {
  return DecodeList<orvoParam>(
      ReplyData(client.Get(Sprintf("%s/api/params?since=%d", url, since))));
}

}  // namespace orvo::replication
