#pragma once
// Socket plumbing shared by the proxy test doubles (the sing-box stand-in and the SOCKS5
// upstream): loopback-only dialing, deadline-bounded reads and writes, SOCKS5 and HTTP CONNECT
// handshakes, and a byte relay. Everything here blocks the calling thread; waits use poll().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace mivra::testing::wire {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds from_now) { return Clock::now() + from_now; }

// A parsed "host:port" destination; `host` is a domain name or an IP literal (IPv6 unbracketed).
struct Destination {
  std::string host;
  std::uint16_t port = 0;

  std::string to_string() const;  // "host:port", IPv6 in brackets
};

bool is_ip_literal(std::string_view host);
bool is_loopback_ip(std::string_view ip);
// Private in sing-box's sense (not a public unicast address): RFC 1918, loopback, link-local,
// CGNAT, unique-local, unspecified, multicast.
bool is_private_ip(std::string_view ip);
// "a.b.c.d/n" or "v6/n"; false for a malformed prefix.
bool ip_in_cidr(std::string_view ip, std::string_view cidr);

// Maps a host to the loopback address it may be dialed at: a host listed in `hosts` (a name, or a
// test address standing for a remote host) maps to its value, which must be a loopback literal;
// other IP literals must be loopback; the only other name is "localhost".
Result<std::string> loopback_address_for(std::string_view host,
                                         const std::map<std::string, std::string>& hosts);

// Binds the IPv4 literal `ip` at `port` (0 picks a free one) without listening: connections are
// refused until start_listening().
Result<UniqueFd> bind_tcp(const std::string& ip, std::uint16_t port);
// bind_tcp on 127.0.0.1.
Result<UniqueFd> bind_loopback(std::uint16_t port);
Status start_listening(int fd);
// Binds and listens at once.
Result<UniqueFd> listen_tcp(const std::string& ip, std::uint16_t port);
// listen_tcp on 127.0.0.1.
Result<UniqueFd> listen_loopback(std::uint16_t port);
std::uint16_t local_port(int fd);
// Connects to an IP literal with a timeout.
Result<UniqueFd> connect_tcp(const std::string& ip, std::uint16_t port,
                             std::chrono::milliseconds timeout);

// Waits until `fd` is readable, or `wake_fd` (when >= 0) becomes readable, or the deadline passes.
// Answers true only when `fd` itself is readable.
bool wait_readable(int fd, Deadline deadline, int wake_fd = -1);
Status read_exact(int fd, void* buffer, std::size_t size, Deadline deadline);
Status write_all(int fd, std::string_view data, Deadline deadline);
// Reads up to and including the blank line that ends an HTTP head (at most 64 KiB).
Result<std::string> read_http_head(int fd, Deadline deadline);

// SOCKS5 client side on an open connection: no-auth, or username/password when `username` is set.
Status socks5_client_connect(int fd, const Destination& target,
                             const std::optional<std::string>& username,
                             const std::optional<std::string>& password, Deadline deadline);
// HTTP CONNECT client side on an open connection.
Status http_client_connect(int fd, const Destination& target,
                           const std::optional<std::string>& username,
                           const std::optional<std::string>& password, Deadline deadline);

// SOCKS5 server side: reads the greeting (answering "no authentication") and the CONNECT request.
// After a failure the caller just closes the connection (the reply has been sent where one fits).
Result<Destination> socks5_server_accept(int fd, Deadline deadline);
// The SOCKS5 reply to a CONNECT request (0 = succeeded, 2 = not allowed, 5 = refused, ...).
Status socks5_server_reply(int fd, std::uint8_t code, Deadline deadline);
// HTTP CONNECT server side: reads the request head and answers its destination; any other
// method is an error.
Result<Destination> http_connect_server_accept(int fd, Deadline deadline);
// "200 Connection established" when `established`, else "502 Bad Gateway".
Status http_connect_server_reply(int fd, bool established, Deadline deadline);

// Splits "host:port" / "[v6]:port"; nothing when malformed.
std::optional<Destination> parse_host_port(std::string_view text,
                                           std::optional<std::uint16_t> default_port);

// Copies bytes both ways until both directions have ended (half-closing as each side ends) or
// `wake_fd` becomes readable. Answers the bytes copied a->b and b->a.
std::pair<std::uint64_t, std::uint64_t> relay(int a, int b, int wake_fd = -1);

std::string base64(std::string_view data);

}  // namespace mivra::testing::wire
