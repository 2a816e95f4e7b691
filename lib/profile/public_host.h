#pragma once
// Public-destination checks: which addresses and server host names may appear in a generated
// configuration or be downloaded from. Pure functions; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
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

// False for the private, loopback, unspecified, link-local, shared, documentation, benchmark,
// reserved and IPv4 multicast ranges; an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool is_public(const IpAddress& address);

// May this text stand as an outbound's `server`: a public IP address or a well-formed domain name
// of at least two labels (local-only names refused).
bool is_public_server_host(std::string_view host);

// Whether the text holds a Unicode White_Space character anywhere.
bool contains_white_space(std::string_view text);

// The text with every "[" and "]" removed from both ends (how bracketed IPv6 literals arrive).
std::string_view strip_brackets(std::string_view text);

}  // namespace mivra
