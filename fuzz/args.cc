// Request arguments from every source (query, URL-encoded and multipart forms, JSON bodies,
// cookies, X- headers) through the gatherer and the declared parameters: a request either
// gets the failure reply (400 for arguments, 500 for an unreadable body) or typed values that
// keep every rule.

#include "endpoint/args.h"

#include <any>
#include <string>

#include "fuzz.h"

namespace endpoint = orvo::endpoint;
using endpoint::Param;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Param> kParams = {
      Param::Int("n").Default(5).ValueBetween(1, 10),
      Param::Text("kind").ValueIsOneOf({"a", "b"}),
      Param::Bool("flag"),
      Param::Int("id").ValueGreaterThan(0),
  };
  static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  static const char* const kTypes[] = {"application/x-www-form-urlencoded",
                                       "multipart/form-data; boundary=XyZ", "application/json",
                                       "application/json; charset=utf-8", "text/plain"};

  orvo::fuzz::Fields in(data, size);
  orvo::http::Request r;
  r.method = kMethods[in.Choice() % 5];
  const uint8_t type = in.Choice();
  const std::string_view own_type = in.Next();
  r.header.Set("Content-Type", type < 5 ? kTypes[type] : std::string(own_type));
  r.raw_query = in.Next();
  r.body = in.Next();
  r.header.Add("Cookie", std::string(in.Next()));
  const std::string_view x_name = in.Next();
  r.header.Add("X-" + std::string(x_name), std::string(in.Next()));
  r.path_values["id"] = in.Next();

  bool readable = true;
  try {
    endpoint::GatherArgs(r);
  } catch (const std::exception&) {
    readable = false;
  }
  endpoint::Args args;
  std::optional<endpoint::Reply> failed = endpoint::ParseArgs(r, kParams, args);
  if (failed) {
    FUZZ_CHECK(failed->Code == (readable ? 400 : 500));
    return 0;
  }
  FUZZ_CHECK(readable);
  for (int64_t n : args.Gets<int64_t>("n")) FUZZ_CHECK(n >= 1 && n <= 10);
  FUZZ_CHECK(!args.Gets<int64_t>("n").empty());
  for (const std::string& k : args.Gets<std::string>("kind")) FUZZ_CHECK(k == "a" || k == "b");
  for (int64_t id : args.Gets<int64_t>("id")) FUZZ_CHECK(id > 0);
  args.Gets<bool>("flag");
  return 0;
}
