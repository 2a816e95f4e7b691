#include "profile/public_host.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "base/text.h"
#include "base/url.h"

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

bool is_public_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 169 && b == 254) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && (b == 0 || b == 168)) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 198 && (b == 18 || b == 19 || b == 51)) return false;
  if (a == 203 && b == 0) return false;
  return true;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& x) {
  const bool first_ten_zero = std::all_of(x.begin(), x.begin() + 10, [](auto v) { return v == 0; });
  if (first_ten_zero && x[10] == 0xff && x[11] == 0xff) return is_public_v4(x[12], x[13], x[14]);
  const bool first_fifteen_zero =
      std::all_of(x.begin(), x.begin() + 15, [](auto v) { return v == 0; });
  if (first_fifteen_zero && (x[15] == 0 || x[15] == 1)) return false;  // :: and ::1
  if ((x[0] & 0xfe) == 0xfc) return false;                              // fc00::/7
  if (x[0] == 0xfe && (x[1] & 0xc0) == 0x80) return false;              // fe80::/10
  return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;  // a stray byte stands alone
}

}  // namespace

bool is_public(const IpAddress& address) {
  if (address.is_v6) return is_public_v6(address.bytes);
  return is_public_v4(address.bytes[0], address.bytes[1], address.bytes[2]);
}

bool contains_white_space(std::string_view text) {
  // Judge each scalar with the base library's White_Space table rather than a second copy of it.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length =
        std::min(utf8_sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    if (trim_white_space(text.substr(pos, length)).empty()) return true;
    pos += length;
  }
  return false;
}

std::string_view strip_brackets(std::string_view text) {
  const auto bracket = [](char ch) { return ch == '[' || ch == ']'; };
  while (!text.empty() && bracket(text.front())) text.remove_prefix(1);
  while (!text.empty() && bracket(text.back())) text.remove_suffix(1);
  return text;
}

bool is_public_server_host(std::string_view host) {
  const std::string text = ascii_lower(strip_brackets(trim_white_space(host)));
  if (text.empty() || text.size() > 253) return false;
  if (contains_white_space(text) || text.find_first_of("#%/?@\\") != std::string::npos) {
    return false;
  }
  if (text == "localhost" || ends_with(text, ".localhost") || ends_with(text, ".local") ||
      ends_with(text, ".internal")) {
    return false;
  }
  if (const auto address = parse_ip_address(text)) return is_public(*address);
  // A name ending in a number ("127.1", "0x7f.1", "1.2.3", "12345") is read by resolvers as an
  // IPv4 address, whatever the check above made of it: it is not a domain name.
  if (text.find(':') != std::string::npos || ends_in_a_number(text)) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!is_label(label)) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

}  // namespace mivra
