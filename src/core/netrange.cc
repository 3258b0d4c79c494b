/*
 * Parses IP addresses and CIDR networks and tests membership. ParseIp brings both families into
 * one 16-byte form, which lets ParseCidr mask and prefixEqual compare them with the same byte
 * loops. NetRange puts loopback and a lazily loaded list on top, and its text lookup treats an
 * unparsable address as not contained.
 */
#include "core/netrange.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/failure.h"

namespace orvo {

std::optional<IpAddr> ParseIp(std::string_view text) {
  // inet_pton reads a C string: a NUL would end the text early and admit what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IpAddr ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;  // ::ffff:a.b.c.d is IPv4
    return ip;
  }
  return std::nullopt;
}

namespace {
bool prefixEqual(const IpAddr& a, const IpAddr& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes compare under 0xff; a last partial byte keeps its high bits, so 4 remaining bits
    // give 0xf0.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}
}  // namespace

bool IpNet::Contains(const IpAddr& ip) const {
  // Without the family check, ::/0 would also match every IPv4 address, since those are stored as
  // mapped IPv6.
  if (ip.v4 != addr.v4) return false;
  return prefixEqual(addr, ip, addr.v4 ? 96 + prefix : prefix);
}

IpNet ParseCidr(std::string_view text) {
  // Must leave by exception: the code after each check relies on it, for instance when it
  // dereferences `ip`.
  auto fail = [&] { Raise("invalid CIDR address: " + std::string(text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) fail();
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // Three digits at most keep `n` below 1000, so the sum cannot overflow.
  if (!ip || bits.empty() || bits.size() > 3) fail();
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') fail();
    n = n * 10 + (c - '0');
  }
  if (n > (ip->v4 ? 32 : 128)) fail();
  IpNet net;
  net.prefix = n;
  net.addr = *ip;
  int total = ip->v4 ? 96 + n : n;
  for (int i = 0; i < 16; ++i) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    net.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  if (ip->v4) net.addr.bytes[10] = net.addr.bytes[11] = 0xff;
  return net;
}

void NetRange::load() const {
  // If the provider throws, call_once stays unfinished and the next use tries again.
  std::call_once(once_, [this] {
    if (provider_) {
      auto more = provider_();
      nets_.insert(nets_.end(), more.begin(), more.end());
    }
  });
}

std::vector<IpNet> NetRange::networks() const {
  load();
  return nets_;
}

bool NetRange::Contains(const IpAddr& ip) const {
  static const IpNet kLoop4 = ParseCidr("127.0.0.0/8");
  static const IpNet kLoop6 = ParseCidr("::1/128");
  // Loopback is answered before load(), so it never waits for the provider.
  if (kLoop4.Contains(ip) || kLoop6.Contains(ip)) return true;
  load();
  for (const auto& n : nets_)
    if (n.Contains(ip)) return true;
  return false;
}

bool NetRange::Contains(std::string_view text) const {
  auto ip = ParseIp(text);
  return ip && Contains(*ip);
}

}  // namespace orvo
