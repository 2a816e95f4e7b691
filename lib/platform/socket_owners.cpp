#include "platform/socket_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace mivra::platform {
namespace {

SocketEndpoint ipv4_mapped(const in_addr& address, std::uint16_t port) {
  SocketEndpoint endpoint;
  endpoint.address[10] = 0xff;
  endpoint.address[11] = 0xff;
  std::memcpy(endpoint.address.data() + 12, &address, 4);
  endpoint.port = port;
  return endpoint;
}

template <class Number>
bool parse_number(std::string_view text, Number& out, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc{} && end == text.data() + text.size();
}

// "0100007F:960A" or 32 hex digits and a port. The kernel prints each 32-bit word of the address
// as a number in the machine's own byte order, so the word's bytes in memory are the address bytes.
std::optional<SocketEndpoint> parse_table_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    if (!parse_number(hex.substr(word * 8, 8), value, 16)) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  std::uint16_t port = 0;
  if (!parse_number(text.substr(colon + 1), port, 16)) return std::nullopt;
  if (hex.size() == 8) {
    in_addr v4{};
    std::memcpy(&v4, bytes.data(), 4);
    return ipv4_mapped(v4, port);
  }
  return SocketEndpoint{bytes, port};
}

std::optional<TcpTableEntry> parse_table_row(std::string_view line) {
  const std::vector<std::string_view> fields = blank_separated_fields(line);
  if (fields.size() < 10 || !fields[0].ends_with(':')) return std::nullopt;
  const std::optional<SocketEndpoint> local = parse_table_endpoint(fields[1]);
  const std::optional<SocketEndpoint> remote = parse_table_endpoint(fields[2]);
  TcpTableEntry entry;
  if (!local || !remote || !parse_number(fields[3], entry.state, 16) ||
      !parse_number(fields[7], entry.uid, 10) || !parse_number(fields[9], entry.inode, 10)) {
    return std::nullopt;
  }
  entry.local = *local;
  entry.remote = *remote;
  return entry;
}

}  // namespace

std::optional<SocketEndpoint> endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return ipv4_mapped(v4.sin_addr, ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    SocketEndpoint endpoint;
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
    endpoint.port = ntohs(v6.sin6_port);
    return endpoint;
  }
  return std::nullopt;
}

SocketEndpoint ipv4_endpoint(std::uint32_t host_order_address, std::uint16_t port) {
  in_addr v4{};
  v4.s_addr = htonl(host_order_address);
  return ipv4_mapped(v4, port);
}

std::vector<TcpTableEntry> parse_tcp_table(std::string_view text) {
  std::vector<TcpTableEntry> entries;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (std::optional<TcpTableEntry> entry = parse_table_row(text.substr(0, end))) {
      entries.push_back(*entry);
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return entries;
}

std::optional<std::string> user_name_of(uid_t uid) {
  std::string buffer(16384, '\0');
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace mivra::platform
