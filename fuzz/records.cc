// Replication wire records of the four kinds: a body is either refused or read into records
// whose push body reads back to the same records and writes the same bytes again.

#include "replication/records.h"

#include <string>

#include "fuzz.h"

namespace replication = orvo::replication;

namespace {

template <class T>
void RoundTrip(std::string_view body) {
  std::vector<T> list;
  try {
    list = replication::DecodeBody<T>(body);
  } catch (const std::exception&) {
    return;
  }
  const std::string encoded = replication::EncodeBody(list);
  const std::vector<T> back = replication::DecodeBody<T>(encoded);
  FUZZ_CHECK(back.size() == list.size());
  FUZZ_CHECK(replication::EncodeBody(back) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::Fields in(data, size);
  const uint8_t kind = in.Choice();
  const std::string_view body = in.Next();
  switch (kind % 4) {
    case 0:
      RoundTrip<replication::heartbeat>(body);
      break;
    case 1:
      RoundTrip<replication::netInfo>(body);
      break;
    case 2:
      RoundTrip<replication::orvoParam>(body);
      break;
    default:
      RoundTrip<replication::reading>(body);
      break;
  }
  return 0;
}
