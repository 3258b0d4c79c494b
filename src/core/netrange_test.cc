/*
 * Tests address and CIDR parsing, including the family flag, the masking of host bits and the
 * refusal of texts that are valid only in part.
 */
#include "core/netrange.h"

#include <gtest/gtest.h>

#include "core/failure.h"

namespace orvo {
namespace {

using namespace std::string_view_literals;

TEST(ParseIp, AcceptsWholeAddressTextsOnly) {
  struct Case {
    std::string_view text;
    bool ok, v4;
  } cases[] = {
      {"10.1.2.3", true, true},           {"::ffff:10.1.2.3", true, true},
      {"2001:db8::1", true, false},       {"10.1.2.3.4", false, false},
      {"10.1.2.3/8", false, false},       {"fe80::1%eth0", false, false},
      {"10.1.2.3\0junk"sv, false, false}, {"\0"sv, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::optional<IpAddr> ip = ParseIp(c.text);
    // Stops here on a mismatch, before the family is compared.
    ASSERT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(ip->v4, c.v4);
    }
  }
}

TEST(ParseCidr, MasksTheAddressAndRefusesTheRest) {
  IpNet net = ParseCidr("10.1.2.3/8");
  EXPECT_EQ(net.prefix, 8);
  EXPECT_TRUE(net.Contains(*ParseIp("10.200.0.1")));
  EXPECT_FALSE(net.Contains(*ParseIp("11.0.0.1")));
  // Compares the stored bytes, because Contains masks both sides and would pass even with host
  // bits left in.
  EXPECT_EQ(net.addr.bytes, ParseIp("10.0.0.0")->bytes);
  for (std::string_view bad : {"10.0.0.0/33"sv, "::/129"sv, "10.0.0.0"sv, "10.0.0.0\0/8"sv,
                               "10.0.0.0/8\0"sv, "10.0.0.0/"sv}) {
    EXPECT_THROW(ParseCidr(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace orvo
