#include "users/version.h"

#include "core/version.h"
#include "endpoint/api.h"

namespace orvo::users {

void RegisterVersion(endpoint::Router& router) {
  using namespace endpoint;
  auto api = New("/api/version");
  api->Immediate();
  api->Handle(Handler("GET").Help("获取系统版本号").Fixed(Reply::OK(kVersion)));
  Register(api, {&router});
}

}  // namespace orvo::users
