#pragma once
// What the fakes of outside services (user management, device hub and schedulers, WeChat)
// read from a request and write back: request arguments, JSON bodies and the envelope
// {"code", "data", "mesg"} that the system's peers answer in.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/http.h"

namespace orvo::testing {

// The first value of `name` among request arguments; "" when absent.
std::string FirstArg(const http::Values& values, const std::string& name);

// `body` as a 200 response of type application/json.
void ReplyJson(http::ResponseWriter& w, const nlohmann::ordered_json& body);

// The envelope {"code": 200, "data": data, "mesg": ""}.
void ReplyData(http::ResponseWriter& w, nlohmann::ordered_json data);

// The envelope {"code": code, "mesg": mesg}, sent with HTTP status 200 as the peers do.
void ReplyRefusal(http::ResponseWriter& w, int code, std::string_view mesg);

}  // namespace orvo::testing
