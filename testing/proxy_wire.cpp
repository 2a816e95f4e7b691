#include "testing/proxy_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace mivra::testing::wire {
namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

int remaining_ms(Deadline deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

bool wait_writable(int fd, Deadline deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// Some bytes (at most `size`) from `fd`, waiting only when nothing has arrived yet. `flags` may
// ask to peek.
Result<std::size_t> receive_some(int fd, char* buffer, std::size_t size, int flags,
                                 Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, flags | MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Error{"EOF"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{errno_text(errno)};
    if (!wait_readable(fd, deadline)) return Error{"i/o timeout"};
  }
}

// Both address families as 16 bytes (IPv4 mapped) so one prefix routine serves both.
std::optional<std::array<unsigned char, 16>> parse_ip16(std::string_view text, bool* v4) {
  std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4) *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4) *v4 = false;
    return out;
  }
  return std::nullopt;
}

bool prefix_match(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                  int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool in_any(std::string_view ip, std::initializer_list<std::string_view> cidrs) {
  return std::any_of(cidrs.begin(), cidrs.end(),
                     [&](std::string_view c) { return ip_in_cidr(ip, c); });
}

Status send_bytes(int fd, const std::string& bytes, Deadline deadline) {
  return write_all(fd, bytes, deadline);
}

}  // namespace

std::string Destination::to_string() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool is_ip_literal(std::string_view host) { return parse_ip16(host, nullptr).has_value(); }

bool ip_in_cidr(std::string_view ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  bool ip_v4 = false, net_v4 = false;
  auto addr = parse_ip16(ip, &ip_v4);
  auto net = parse_ip16(cidr.substr(0, slash), &net_v4);
  if (!addr || !net || ip_v4 != net_v4) return false;
  int bits = net_v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    auto digits = cidr.substr(slash + 1);
    int parsed = -1;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || parsed < 0 || parsed > bits)
      return false;
    bits = parsed;
  }
  return prefix_match(*addr, *net, net_v4 ? bits + 96 : bits);
}

bool is_loopback_ip(std::string_view ip) { return in_any(ip, {"127.0.0.0/8", "::1/128"}); }

bool is_private_ip(std::string_view ip) {
  return in_any(ip, {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                     "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
                     "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"});
}

Result<std::string> loopback_address_for(std::string_view host,
                                         const std::map<std::string, std::string>& hosts) {
  std::string target;
  if (auto it = hosts.find(std::string(host)); it != hosts.end()) {
    target = it->second;
  } else if (is_ip_literal(host)) {
    target = std::string(host);
  } else if (host == "localhost") {
    target = "127.0.0.1";
  } else {
    return Error{"lookup " + std::string(host) + ": no such host in the test host table"};
  }
  if (!is_loopback_ip(target)) {
    return Error{"dial " + std::string(host) + ": refusing a non-loopback destination in tests"};
  }
  return target;
}

Result<UniqueFd> bind_tcp(const std::string& ip, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{errno_text(errno)};
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
    return Error{"not an IPv4 literal: " + ip};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error{"listen tcp " + ip + ":" + std::to_string(port) + ": bind: " + errno_text(errno)};
  }
  return fd;
}

Status start_listening(int fd) {
  if (::listen(fd, 128) != 0) return Error{"listen: " + errno_text(errno)};
  return {};
}

Result<UniqueFd> bind_loopback(std::uint16_t port) { return bind_tcp("127.0.0.1", port); }

Result<UniqueFd> listen_tcp(const std::string& ip, std::uint16_t port) {
  auto fd = bind_tcp(ip, port);
  if (!fd.ok()) return fd;
  if (auto listening = start_listening(fd.value().get()); !listening.ok())
    return Error{listening.error()};
  return fd;
}

Result<UniqueFd> listen_loopback(std::uint16_t port) { return listen_tcp("127.0.0.1", port); }

std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Result<UniqueFd> connect_tcp(const std::string& ip, std::uint16_t port,
                             std::chrono::milliseconds timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Error{"invalid address " + ip};
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error{errno_text(errno)};
  std::string where = "dial tcp " + Destination{ip, port}.to_string() + ": ";
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Error{where + "connect: " + errno_text(errno)};
    if (!wait_writable(fd.get(), deadline_in(timeout))) return Error{where + "i/o timeout"};
    int err = 0;
    socklen_t errlen = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errlen);
    if (err != 0) return Error{where + "connect: " + errno_text(err)};
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool wait_readable(int fd, Deadline deadline, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(p, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (wake_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP))) return false;
    return p[0].revents != 0;
  }
}

Status read_exact(int fd, void* buffer, std::size_t size, Deadline deadline) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    auto got = receive_some(fd, out + done, size - done, 0, deadline);
    if (!got.ok()) return Error{got.error()};
    done += got.value();
  }
  return {};
}

Status write_all(int fd, std::string_view data, Deadline deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Sending first and waiting only when the buffer is full saves a poll per small write.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{errno_text(errno)};
    if (!wait_writable(fd, deadline)) return Error{"i/o timeout"};
  }
  return {};
}

Result<std::string> read_http_head(int fd, Deadline deadline) {
  // Looks at what has arrived and takes only up to the blank line, so that nothing after the head
  // is consumed.
  constexpr std::string_view kEnd = "\r\n\r\n";
  constexpr std::size_t kMaxHead = 65536;
  std::string head;
  char buffer[4096];
  while (head.size() < kMaxHead) {
    auto peeked = receive_some(fd, buffer, std::min(sizeof buffer, kMaxHead - head.size()),
                               MSG_PEEK, deadline);
    if (!peeked.ok()) return Error{peeked.error()};
    const std::size_t searched_from =
        head.size() < kEnd.size() ? 0 : head.size() - (kEnd.size() - 1);
    head.append(buffer, peeked.value());
    const std::size_t end = head.find(kEnd, searched_from);
    const std::size_t kept = end == std::string::npos ? head.size() : end + kEnd.size();
    const std::size_t take = peeked.value() - (head.size() - kept);
    head.resize(kept);
    if (auto taken = read_exact(fd, buffer, take, deadline); !taken.ok())
      return Error{taken.error()};
    if (end != std::string::npos) return head;
  }
  return Error{"request head too large"};
}

Status socks5_client_connect(int fd, const Destination& target,
                             const std::optional<std::string>& username,
                             const std::optional<std::string>& password, Deadline deadline) {
  bool auth = username.has_value();
  std::string greeting = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (auto s = send_bytes(fd, greeting, deadline); !s.ok()) return s;
  unsigned char choice[2];
  if (auto s = read_exact(fd, choice, 2, deadline); !s.ok())
    return Error{"socks5 greeting: " + s.error()};
  if (choice[0] != 5) return Error{"socks5: bad version in reply"};
  if (choice[1] == 2 && auth) {
    std::string user = *username, pass = password.value_or("");
    std::string req;
    req.push_back(1);
    req.push_back(static_cast<char>(user.size()));
    req += user;
    req.push_back(static_cast<char>(pass.size()));
    req += pass;
    if (auto s = send_bytes(fd, req, deadline); !s.ok()) return s;
    unsigned char status[2];
    if (auto s = read_exact(fd, status, 2, deadline); !s.ok())
      return Error{"socks5 auth: " + s.error()};
    if (status[1] != 0) return Error{"socks5: authentication failed"};
  } else if (choice[1] != 0) {
    return Error{"socks5: no acceptable authentication method"};
  }
  std::string req("\x05\x01\x00", 3);
  std::array<unsigned char, 16> raw{};
  bool v4 = false;
  if (auto ip = parse_ip16(target.host, &v4)) {
    raw = *ip;
    if (v4) {
      req.push_back(1);
      req.append(reinterpret_cast<const char*>(raw.data() + 12), 4);
    } else {
      req.push_back(4);
      req.append(reinterpret_cast<const char*>(raw.data()), 16);
    }
  } else {
    if (target.host.size() > 255) return Error{"socks5: host name too long"};
    req.push_back(3);
    req.push_back(static_cast<char>(target.host.size()));
    req += target.host;
  }
  req.push_back(static_cast<char>(target.port >> 8));
  req.push_back(static_cast<char>(target.port & 0xff));
  if (auto s = send_bytes(fd, req, deadline); !s.ok()) return s;
  unsigned char head[4];
  if (auto s = read_exact(fd, head, 4, deadline); !s.ok())
    return Error{"socks5 connect: " + s.error()};
  if (head[1] != 0) return Error{"socks5: connect failed with code " + std::to_string(head[1])};
  std::size_t rest = head[3] == 1 ? 4 + 2 : head[3] == 4 ? 16 + 2 : 0;
  if (head[3] == 3) {
    unsigned char n;
    if (auto s = read_exact(fd, &n, 1, deadline); !s.ok()) return s;
    rest = n + 2u;
  }
  std::string skip(rest, '\0');
  return read_exact(fd, skip.data(), rest, deadline);
}

Status http_client_connect(int fd, const Destination& target,
                           const std::optional<std::string>& username,
                           const std::optional<std::string>& password, Deadline deadline) {
  std::string authority = target.to_string();
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (username)
    req += "Proxy-Authorization: Basic " + base64(*username + ":" + password.value_or("")) + "\r\n";
  req += "\r\n";
  if (auto s = send_bytes(fd, req, deadline); !s.ok()) return s;
  auto head = read_http_head(fd, deadline);
  if (!head.ok()) return Error{"http connect: " + head.error()};
  // "HTTP/1.1 200 ..." -> the status code sits after the first space.
  auto space = head.value().find(' ');
  if (space == std::string::npos || head.value().compare(space + 1, 3, "200") != 0) {
    return Error{"http connect: " + head.value().substr(0, head.value().find("\r\n"))};
  }
  return {};
}

Result<Destination> socks5_server_accept(int fd, Deadline deadline) {
  unsigned char hello[2];
  if (auto s = read_exact(fd, hello, 2, deadline); !s.ok())
    return Error{"read socks5 greeting: " + s.error()};
  if (hello[0] != 5) return Error{"unsupported socks version " + std::to_string(hello[0])};
  std::string methods(hello[1], '\0');
  if (auto s = read_exact(fd, methods.data(), methods.size(), deadline); !s.ok())
    return Error{s.error()};
  if (methods.find('\0') == std::string::npos) {
    (void)send_bytes(fd, std::string("\x05\xff", 2), deadline);
    return Error{"socks5: no supported authentication method"};
  }
  if (auto s = send_bytes(fd, std::string("\x05\x00", 2), deadline); !s.ok())
    return Error{s.error()};
  unsigned char req[4];
  if (auto s = read_exact(fd, req, 4, deadline); !s.ok())
    return Error{"read socks5 request: " + s.error()};
  Destination dest;
  if (req[3] == 1 || req[3] == 4) {
    unsigned char raw[16];
    std::size_t n = req[3] == 1 ? 4 : 16;
    if (auto s = read_exact(fd, raw, n, deadline); !s.ok()) return Error{s.error()};
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, raw, text, sizeof text);
    dest.host = text;
  } else if (req[3] == 3) {
    unsigned char n;
    if (auto s = read_exact(fd, &n, 1, deadline); !s.ok()) return Error{s.error()};
    dest.host.assign(n, '\0');
    if (auto s = read_exact(fd, dest.host.data(), n, deadline); !s.ok()) return Error{s.error()};
  } else {
    (void)socks5_server_reply(fd, 8, deadline);
    return Error{"socks5: unsupported address type"};
  }
  unsigned char port[2];
  if (auto s = read_exact(fd, port, 2, deadline); !s.ok()) return Error{s.error()};
  dest.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  if (req[1] != 1) {
    (void)socks5_server_reply(fd, 7, deadline);
    return Error{"socks5: unsupported command " + std::to_string(req[1])};
  }
  return dest;
}

Status socks5_server_reply(int fd, std::uint8_t code, Deadline deadline) {
  std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  reply[1] = static_cast<char>(code);
  return send_bytes(fd, reply, deadline);
}

Result<Destination> http_connect_server_accept(int fd, Deadline deadline) {
  auto head = read_http_head(fd, deadline);
  if (!head.ok()) return Error{head.error()};
  std::string_view line(head.value());
  line = line.substr(0, line.find("\r\n"));
  constexpr std::string_view kConnect = "CONNECT ";
  const auto target_end = line.rfind(' ');
  if (!line.starts_with(kConnect) || target_end < kConnect.size()) {
    return Error{"not a CONNECT request: " + std::string(line)};
  }
  auto dest =
      parse_host_port(line.substr(kConnect.size(), target_end - kConnect.size()), std::nullopt);
  if (!dest) return Error{"malformed CONNECT target: " + std::string(line)};
  return *dest;
}

Status http_connect_server_reply(int fd, bool established, Deadline deadline) {
  return send_bytes(fd,
                    established ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
                    deadline);
}

std::optional<Destination> parse_host_port(std::string_view text,
                                           std::optional<std::uint16_t> default_port) {
  Destination dest;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    dest.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      dest.host = std::string(text.substr(0, colon));
      port_text = text.substr(colon + 1);
    } else {
      dest.host = std::string(text);
    }
  }
  if (dest.host.empty()) return std::nullopt;
  if (port_text.empty()) {
    if (!default_port) return std::nullopt;
    dest.port = *default_port;
    return dest;
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  dest.port = static_cast<std::uint16_t>(port);
  return dest;
}

std::pair<std::uint64_t, std::uint64_t> relay(int a, int b, int wake_fd) {
  std::uint64_t counts[2] = {0, 0};
  bool open[2] = {true, true};  // a->b, b->a
  int from[2] = {a, b}, to[2] = {b, a};
  char buffer[16384];
  while (open[0] || open[1]) {
    pollfd p[3];
    int idx[2] = {-1, -1};
    nfds_t n = 0;
    for (int d = 0; d < 2; ++d) {
      if (open[d]) {
        idx[d] = static_cast<int>(n);
        p[n++] = {from[d], POLLIN, 0};
      }
    }
    int wake_idx = -1;
    if (wake_fd >= 0) {
      wake_idx = static_cast<int>(n);
      p[n++] = {wake_fd, POLLIN, 0};
    }
    int rc = ::poll(p, n, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (wake_idx >= 0 && p[wake_idx].revents) break;
    for (int d = 0; d < 2; ++d) {
      if (idx[d] < 0 || p[idx[d]].revents == 0) continue;
      ssize_t got = ::recv(from[d], buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_all(to[d], std::string_view(buffer, static_cast<std::size_t>(got)),
                                 deadline_in(std::chrono::seconds(30)))
                           .ok()) {
        open[d] = false;
        ::shutdown(to[d], SHUT_WR);
        if (got < 0) {
          // A reset on one side ends both directions.
          open[0] = open[1] = false;
        }
        continue;
      }
      counts[d] += static_cast<std::uint64_t>(got);
    }
  }
  return {counts[0], counts[1]};
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < data.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace mivra::testing::wire
