#pragma once
// Sets of trusted IP networks. Loopback (127.0.0.0/8 and ::1/128) is always trusted.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// Parses a textual IPv4 or IPv6 address (no port, no brackets, no zone).
std::optional<IpAddr> ParseIp(std::string_view text);

struct IpNet {
  IpAddr addr;     // masked to the prefix
  int prefix = 0;  // bits of the address family (0..32 for IPv4, 0..128 for IPv6)
  bool Contains(const IpAddr& ip) const;
};

// Parses "address/prefix"; raises "invalid CIDR address: <text>" when it does not parse.
IpNet ParseCidr(std::string_view text);

class NetRange {
 public:
  using Provider = std::function<std::vector<IpNet>()>;

  NetRange() = default;
  explicit NetRange(std::vector<IpNet> nets) : nets_(std::move(nets)) {}
  // The networks are taken from `provider` once, on first use.
  explicit NetRange(Provider provider) : provider_(std::move(provider)) {}
  NetRange(const NetRange& o) : nets_(o.networks()), provider_(nullptr) {}
  NetRange& operator=(const NetRange& o) {
    nets_ = o.networks();
    provider_ = nullptr;
    return *this;
  }

  void Add(const IpNet& n) { nets_.push_back(n); }
  // Whether the address is loopback or lies in one of the networks.
  bool Contains(const IpAddr& ip) const;
  bool Contains(std::string_view ip) const;
  std::vector<IpNet> networks() const;

 private:
  void load() const;

  mutable std::vector<IpNet> nets_;
  Provider provider_;
  mutable std::once_flag once_;
};

}  // namespace orvo
