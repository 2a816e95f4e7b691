#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/socket_owners.h"
#include "testing/loopback_listener.h"

namespace mivra::platform {
namespace {

// The endpoint of a textual address, by the C library's own parser.
SocketEndpoint endpoint(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    storage.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1);
    storage.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
  }
  return endpoint_of(storage).value();
}

std::uint64_t inode_of(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return info.st_ino;
}

sockaddr_storage local_address(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return address;
}

TEST(SocketOwners, NamesThisProcessAsTheOwnerOfItsLoopbackSockets) {
  testing::LoopbackListener held = testing::listen_on_loopback();
  ASSERT_TRUE(held.fd.valid());
  const int listener = held.fd.get();
  const SocketEndpoint bound = endpoint_of(local_address(listener)).value();

  const std::optional<std::vector<TcpListener>> listeners = tcp_listeners_for(bound);
  ASSERT_TRUE(listeners.has_value());
  ASSERT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->front().address, bound);
  EXPECT_EQ(listeners->front().uid, ::geteuid());
  EXPECT_EQ(listeners->front().inode, inode_of(listener));

  const std::optional<SocketProgram> program = program_holding_socket(inode_of(listener));
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->pid, ::getpid());
  EXPECT_FALSE(program->name.empty());

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_storage server = local_address(listener);
  ASSERT_EQ(
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(sockaddr_in)), 0);
  const SocketEndpoint client_end = endpoint_of(local_address(client.get())).value();
  const ConnectionOwner owner = tcp_connection_owner(client_end, bound);
  EXPECT_EQ(owner.answer, ConnectionOwner::Answer::kOwner);
  EXPECT_EQ(owner.uid, ::geteuid());
  // A pair no socket has.
  EXPECT_EQ(tcp_connection_owner(client_end, endpoint("127.0.0.1", 1)).answer,
            ConnectionOwner::Answer::kUnknown);

  // Another loopback address on the same port is not taken by this listener.
  EXPECT_TRUE(tcp_listeners_for(endpoint("127.0.0.2", bound.port)).value().empty());
}

// Whether the system stops naming an owner for the pair within a second (the loopback delivers
// the last packets at once; the bound is generous).
bool owner_becomes_unknown(const SocketEndpoint& local, const SocketEndpoint& remote) {
  for (int i = 0; i < 100; ++i) {
    if (tcp_connection_owner(local, remote).answer == ConnectionOwner::Answer::kUnknown) {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

UniqueFd connect_to(const sockaddr_storage& server, int family) {
  UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), size), 0);
  return client;
}

// Each connection is asked about by its own address pair: an IPv4 one, an IPv6 one, and an IPv4
// one made from an IPv6 socket (its addresses IPv4-mapped). Once the client has reset its end, or
// closed it and left the time-wait record behind, no owner is named.
TEST(SocketOwners, NamesTheOwnerOfOneConnectionUntilItIsGone) {
  struct Case {
    const char* name;
    int listen_family;
    int client_family;
    const char* server_address;
  };
  const Case cases[] = {
      {"ipv4", AF_INET, AF_INET, "127.0.0.1"},
      {"ipv6", AF_INET6, AF_INET6, "::1"},
      {"ipv4 from an ipv6 socket", AF_INET, AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd listener(::socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage bind_to{};
    if (c.listen_family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(bind_to);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(bind_to);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
    }
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&bind_to),
                     c.listen_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const SocketEndpoint bound = endpoint_of(local_address(listener.get())).value();

    sockaddr_storage server{};
    if (c.client_family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(server);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(bound.port);
      ASSERT_EQ(inet_pton(AF_INET, c.server_address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(server);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(bound.port);
      ASSERT_EQ(inet_pton(AF_INET6, c.server_address, &v6.sin6_addr), 1);
    }
    for (const bool reset : {true, false}) {
      SCOPED_TRACE(reset ? "reset" : "closed");
      UniqueFd client = connect_to(server, c.client_family);
      UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted.valid());
      const SocketEndpoint client_end = endpoint_of(local_address(client.get())).value();
      const ConnectionOwner owner = tcp_connection_owner(client_end, bound);
      EXPECT_EQ(owner.answer, ConnectionOwner::Answer::kOwner);
      EXPECT_EQ(owner.uid, ::geteuid());
      if (reset) {
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        client.reset();
      } else {
        // A client that has closed its end still names its owner while it waits for the
        // server's close; once the server closes, its end waits out the time-wait.
        client.reset();
        EXPECT_EQ(tcp_connection_owner(client_end, bound).answer, ConnectionOwner::Answer::kOwner);
        accepted.reset();
      }
      EXPECT_TRUE(owner_becomes_unknown(client_end, bound));
    }
  }
}

// A listener bound to the wildcard address of either family takes a connection to 127.0.0.1 too.
TEST(SocketOwners, FindsWildcardListenersOfEitherFamily) {
  for (const char* wildcard : {"0.0.0.0", "::"}) {
    SCOPED_TRACE(wildcard);
    const SocketEndpoint any = endpoint(wildcard, 0);
    const int family = std::string_view(wildcard) == "::" ? AF_INET6 : AF_INET;
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage bind_to{};
    bind_to.ss_family = static_cast<sa_family_t>(family);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&bind_to),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const std::uint16_t port = endpoint_of(local_address(listener.get())).value().port;

    const std::optional<std::vector<TcpListener>> found =
        tcp_listeners_for(endpoint("127.0.0.1", port));
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().address, (SocketEndpoint{any.address, port}));
    EXPECT_EQ(found->front().uid, ::geteuid());
    EXPECT_EQ(found->front().inode, inode_of(listener.get()));
  }
}

TEST(SocketOwners, NamesUsersKnownToTheSystem) {
  EXPECT_EQ(user_name_of(0), "root");
  EXPECT_EQ(user_name_of(4294967294u), std::nullopt);
}

}  // namespace
}  // namespace mivra::platform
