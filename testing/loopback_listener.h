#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests that need one only
// to hold a port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/unique_fd.h"

namespace mivra::testing {

struct LoopbackListener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// An invalid descriptor when the socket cannot be made.
inline LoopbackListener listen_on_loopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return {};
  }
  return {std::move(fd), ntohs(address.sin_port)};
}

}  // namespace mivra::testing
