// Configuration files: any YAML text is either refused with a failure or read into a record
// that the start-up checks judge without touching anything outside; every configured network
// is trusted.

#include "app/config.h"

#include <string>

#include "app/app.h"
#include "core/netrange.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvo::app::Config c;
  try {
    c = orvo::app::ParseConfig(text);
  } catch (const std::exception& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  for (const std::string& cidr : c.cidr) {
    const orvo::IpNet net = orvo::ParseCidr(cidr);
    FUZZ_CHECK(c.trusted.Contains(net.addr));
  }
  try {
    orvo::app::CheckConfig(c);
  } catch (const std::exception& e) {
    FUZZ_CHECK(*e.what() != '\0');
  }
  return 0;
}
