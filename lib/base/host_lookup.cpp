#include "base/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace mivra {

Result<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); failed != 0) {
    return Error{std::string(::gai_strerror(failed))};
  }
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &in->sin_addr, octets.size());
      addresses.push_back(IpAddress::v4(octets));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &in6->sin6_addr, octets.size());
      addresses.push_back(IpAddress::v6(octets));
    }
  }
  ::freeaddrinfo(list);
  return addresses;
}

}  // namespace mivra
