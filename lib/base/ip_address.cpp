#include "base/ip_address.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <arpa/inet.h>

namespace mivra {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddress address;
  std::copy(octets.begin(), octets.end(), address.bytes.begin());
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress address;
  address.is_v6 = true;
  address.bytes = octets;
  return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string and must not see text past an embedded NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) return IpAddress::v4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) return IpAddress::v6(v6);
  return std::nullopt;
}

namespace {

// Whether the first `bits` bits of two byte strings (network order) agree.
bool same_leading_bits(const std::uint8_t* a, const std::uint8_t* b, int bits) {
  for (int bit = 0; bit < bits; ++bit) {
    const int shift = 7 - bit % 8;
    if (((a[bit / 8] ^ b[bit / 8]) >> shift & 1) != 0) return false;
  }
  return true;
}

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

// An IPv6 address written as its eight 16-bit groups (missing groups are zero).
constexpr Ipv6Octets groups(std::array<std::uint16_t, 8> pieces) {
  Ipv6Octets octets{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    octets[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    octets[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
  }
  return octets;
}

template <std::size_t N>
struct Range {
  std::array<std::uint8_t, N> prefix;
  int length;  // in bits

  bool contains(const std::array<std::uint8_t, N>& address) const {
    return same_leading_bits(address.data(), prefix.data(), length);
  }
};

constexpr Range<4> kNonPublicIpv4[] = {
    {{0, 0, 0, 0}, 8},       // "this network"
    {{10, 0, 0, 0}, 8},      // private
    {{127, 0, 0, 0}, 8},     // loopback
    {{224, 0, 0, 0}, 3},     // multicast and everything above
    {{169, 254, 0, 0}, 16},  // link-local
    {{100, 64, 0, 0}, 10},   // shared address space
    {{172, 16, 0, 0}, 12},   // private
    {{192, 0, 0, 0}, 16},    // protocol assignments and documentation, the whole /16
    {{192, 168, 0, 0}, 16},  // private
    {{192, 88, 99, 0}, 24},  // 6to4 relay anycast
    {{198, 18, 0, 0}, 15},   // benchmarking
    {{198, 51, 0, 0}, 16},   // documentation, the whole /16
    {{203, 0, 0, 0}, 16},    // documentation, the whole /16
};

constexpr Range<16> kNonPublicIpv6[] = {
    {groups({0xfc00}), 7},           // unique local
    {groups({0xfe80}), 10},          // link-local
    {groups({0xfec0}), 10},          // site-local
    {groups({0xff00}), 8},           // multicast
    {groups({0x0100}), 64},          // discard
    {groups({0x2001, 0x0db8}), 32},  // documentation
};

// IPv6 ranges whose addresses lead to an IPv4 address, and the byte offsets of its four octets.
struct Ipv4CarryingRange {
  Range<16> range;
  std::array<std::uint8_t, 4> octets_at;

  Ipv4Octets embedded(const Ipv6Octets& address) const {
    return {address[octets_at[0]], address[octets_at[1]], address[octets_at[2]],
            address[octets_at[3]]};
  }
};

constexpr std::array<std::uint8_t, 4> kLast32Bits = {12, 13, 14, 15};

// An address in several of these ranges (the local-use NAT64 prefix may be split at any of its
// lengths) must be public by every reading.
constexpr Ipv4CarryingRange kIpv4CarryingIpv6[] = {
    {{groups({}), 96}, kLast32Bits},                       // IPv4-compatible, :: and ::1 included
    {{groups({0, 0, 0, 0, 0, 0xffff}), 96}, kLast32Bits},  // IPv4-mapped
    {{groups({0, 0, 0, 0, 0xffff}), 96}, kLast32Bits},     // IPv4-translated
    {{groups({0x64, 0xff9b}), 96}, kLast32Bits},           // NAT64 well-known prefix
    {{groups({0x64, 0xff9b, 1}), 48}, {6, 7, 9, 10}},      // NAT64 local use, as a /48
    {{groups({0x64, 0xff9b, 1}), 48}, {7, 9, 10, 11}},     // ... as a /56
    {{groups({0x64, 0xff9b, 1}), 48}, {9, 10, 11, 12}},    // ... as a /64
    {{groups({0x64, 0xff9b, 1}), 48}, kLast32Bits},        // ... as a /96
    {{groups({0x2002}), 16}, {2, 3, 4, 5}},                // 6to4
};

bool is_public_v4(const Ipv4Octets& address) {
  return std::none_of(std::begin(kNonPublicIpv4), std::end(kNonPublicIpv4),
                      [&](const Range<4>& range) { return range.contains(address); });
}

bool is_public_v6(const Ipv6Octets& address) {
  for (const Ipv4CarryingRange& carrying : kIpv4CarryingIpv6) {
    if (carrying.range.contains(address) && !is_public_v4(carrying.embedded(address))) return false;
  }
  return std::none_of(std::begin(kNonPublicIpv6), std::end(kNonPublicIpv6),
                      [&](const Range<16>& range) { return range.contains(address); });
}

}  // namespace

bool is_public(const IpAddress& address) {
  if (address.is_v6) return is_public_v6(address.bytes);
  return is_public_v4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
}

std::string address_text(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.is_v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool ip_matches_cidr(const IpAddress& address, const IpAddress& network, int prefix) {
  if (address.is_v6 != network.is_v6) return false;
  if (prefix < 0 || prefix > (address.is_v6 ? 128 : 32)) return false;
  return same_leading_bits(address.bytes.data(), network.bytes.data(), prefix);
}

}  // namespace mivra
