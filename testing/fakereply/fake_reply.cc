/*
 * Reads single request arguments and writes JSON answers for fake services; both envelope writers
 * go through ReplyJson, so a refusal differs from a success only in its body, not in its HTTP
 * status.
 */
#include "testing/fakereply/fake_reply.h"

namespace orvo::testing {

using Json = nlohmann::ordered_json;

std::string FirstArg(const http::Values& values, const std::string& name) {
  auto it = values.find(name);
  // A name can be present with an empty list of values, and front() on that list would be
  // undefined.
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

void ReplyJson(http::ResponseWriter& w, const Json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.dump());
}

void ReplyData(http::ResponseWriter& w, Json data) {
  ReplyJson(w, Json{{"code", 200}, {"data", std::move(data)}, {"mesg", ""}});
}

void ReplyRefusal(http::ResponseWriter& w, int code, std::string_view mesg) {
  ReplyJson(w, Json{{"code", code}, {"mesg", mesg}});
}

}  // namespace orvo::testing
