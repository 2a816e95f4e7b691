#pragma once
// IP addresses: strict parsing, the standard text form, network membership and the public-address
// test. Pure functions; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivra {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
};

// Strict text forms: four decimal parts 0..255 (no leading zeros), or standard IPv6 notation with
// an optional embedded IPv4 tail (no brackets, no zone).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Dotted decimal, or the compressed lower-case IPv6 form ("2001:db8::1"), without brackets.
std::string address_text(const IpAddress& address);

// Whether the first `prefix` bits of `address` equal those of `network` (whose host bits do not
// count). Different families, or a prefix beyond the family's width, never match.
bool ip_matches_cidr(const IpAddress& address, const IpAddress& network, int prefix);

// False for the private, loopback, unspecified, link-local, site-local, shared, documentation,
// benchmark, discard, reserved and multicast ranges. An IPv6 address that leads to an IPv4 one
// (IPv4-compatible, -mapped or -translated, NAT64, 6to4) is judged by the IPv4 address it embeds.
bool is_public(const IpAddress& address);

}  // namespace mivra
