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

// False for the private, loopback, unspecified, link-local, site-local, shared, documentation,
// benchmark, discard, reserved and multicast ranges. An IPv6 address that leads to an IPv4 one
// (IPv4-compatible, -mapped or -translated, NAT64, 6to4) is judged by the IPv4 address it embeds.
bool is_public(const IpAddress& address);

// "localhost" and names under ".localhost", ".local" or ".internal", also written with a trailing
// dot. Expects lower case.
bool is_local_name(std::string_view host);

// May this text stand as an outbound's `server`: a public IP address or a well-formed domain name
// of at least two labels (local-only names and names a resolver reads as numbers refused).
bool is_public_server_host(std::string_view host);

// Whether the text holds a Unicode White_Space character anywhere.
bool contains_white_space(std::string_view text);

// The text with every "[" and "]" removed from both ends (how bracketed IPv6 literals arrive).
std::string_view strip_brackets(std::string_view text);

}  // namespace mivra
