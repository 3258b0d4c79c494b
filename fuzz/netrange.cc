// Address and CIDR parsing: an accepted address is made of address characters only, a
// network contains the address it was written with, and a refusal names the text.

#include "core/netrange.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "core/failure.h"
#include "fuzz.h"

namespace {

bool AddressChars(std::string_view text) {
  for (char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
  return true;
}

void CheckAddress(std::string_view text) {
  std::optional<orvo::IpAddr> ip = orvo::ParseIp(text);
  if (!ip) return;
  FUZZ_CHECK(AddressChars(text));
  const bool mapped =
      ip->bytes[10] == 0xff && ip->bytes[11] == 0xff &&
      std::all_of(ip->bytes.begin(), ip->bytes.begin() + 10, [](uint8_t b) { return b == 0; });
  FUZZ_CHECK(ip->v4 == mapped);
  FUZZ_CHECK(orvo::NetRange().Contains(*ip) ==
             (ip->v4 ? ip->bytes[12] == 127 : orvo::ParseIp("::1")->bytes == ip->bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo::fuzz::Fields in(data, size);
  const std::string_view cidr = in.Next();
  CheckAddress(cidr);
  CheckAddress(in.Next());
  try {
    const orvo::IpNet net = orvo::ParseCidr(cidr);
    const std::string_view addr = cidr.substr(0, cidr.find('/'));
    std::optional<orvo::IpAddr> ip = orvo::ParseIp(addr);
    FUZZ_CHECK(ip.has_value());
    FUZZ_CHECK(net.prefix >= 0 && net.prefix <= (ip->v4 ? 32 : 128));
    FUZZ_CHECK(net.Contains(*ip));
    FUZZ_CHECK(net.Contains(net.addr));
    FUZZ_CHECK(orvo::NetRange({net}).Contains(*ip));
    // The network address is masked: no bit beyond the prefix is set.
    const int total = ip->v4 ? 96 + net.prefix : net.prefix;
    for (int bit = total; bit < 128; ++bit)
      FUZZ_CHECK((net.addr.bytes[bit / 8] >> (7 - bit % 8) & 1) == 0);
  } catch (const orvo::Error& e) {
    // The failure's text is a C string: it names the text up to a NUL.
    const std::string want = "invalid CIDR address: " + std::string(cidr);
    FUZZ_CHECK(std::string_view(e.what()) == want.c_str());
  }
  return 0;
}
