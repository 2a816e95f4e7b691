#pragma once
// Which user owns a TCP socket of this machine, as far as the system tells it. A loopback
// service uses it to turn away connections from programs of other users and to tell the user who
// holds its port while it cannot listen there.

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivra::platform {

// An address and port; an IPv4 address is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// both families compare alike.
struct SocketEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  friend bool operator==(const SocketEndpoint&, const SocketEndpoint&) = default;
};

// The endpoint of an IPv4 or IPv6 socket address; nothing for any other family.
std::optional<SocketEndpoint> endpoint_of(const sockaddr_storage& address);
SocketEndpoint ipv4_endpoint(std::uint32_t host_order_address, std::uint16_t port);

// What the system says about the user of the program that made a connection.
struct ConnectionOwner {
  enum class Answer {
    kOwner,      // `uid` made it
    kUnknown,    // the system keeps owners, but names none for this connection: it has closed or
                 // reset, or the question could not be asked
    kUntracked,  // the system tells a program without privileges no owner of any connection
  };
  Answer answer = Answer::kUnknown;
  uid_t uid = 0;
};

// The owner of the connected socket with this local and remote address, seen from this machine.
// Only that one connection is asked about.
ConnectionOwner tcp_connection_owner(const SocketEndpoint& local, const SocketEndpoint& remote);

// A listening socket and its owner.
struct TcpListener {
  SocketEndpoint address;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The listening sockets that would take a connection to `destination`: those bound to that very
// address or to the wildcard address of either family, on its port. Nothing when the system does
// not tell.
std::optional<std::vector<TcpListener>> tcp_listeners_for(const SocketEndpoint& destination);

// The process holding the socket with this inode and its name, when this process may look at it
// (its own user's processes, or every process for root).
struct SocketProgram {
  int pid = 0;
  std::string name;
};
std::optional<SocketProgram> program_holding_socket(std::uint64_t inode);

// The login name of a user id, when the system knows it.
std::optional<std::string> user_name_of(uid_t uid);

}  // namespace mivra::platform
