#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/unique_fd.h"
#include "platform/socket_owners.h"

namespace mivra::platform {
namespace {

constexpr int kTcpListen = 0x0A;
constexpr int kTcpTimeWait = 0x06;

// Both socket tables of this network namespace; nothing when neither can be read.
std::optional<std::vector<TcpTableEntry>> read_tcp_tables() {
  std::optional<std::vector<TcpTableEntry>> all;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> text = read_file(table);
    if (!text.ok()) continue;
    std::vector<TcpTableEntry> entries = parse_tcp_table(text.value());
    if (!all) all.emplace();
    all->insert(all->end(), entries.begin(), entries.end());
  }
  return all;
}

bool is_ipv4_mapped(const SocketEndpoint& endpoint) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(endpoint.address.data(), kPrefix, sizeof kPrefix) == 0;
}

// The address as the socket diagnostics read it: the four bytes of an IPv4 address, or all
// sixteen, in network order.
void put_address(__be32 (&to)[4], const SocketEndpoint& endpoint, bool ipv4) {
  if (ipv4) {
    std::memcpy(to, endpoint.address.data() + 12, 4);
  } else {
    std::memcpy(to, endpoint.address.data(), 16);
  }
}

// The kernel's record of the one TCP socket with this local and remote address, asked for by
// that exact pair over the socket-diagnostics netlink family (the kernel looks the pair up in its
// connection hash). Nothing when no such socket exists or the question fails.
std::optional<inet_diag_msg> ask_socket_diagnostics(const SocketEndpoint& local,
                                                    const SocketEndpoint& remote) {
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  const bool ipv4 = is_ipv4_mapped(local) && is_ipv4_mapped(remote);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  put_address(request.body.id.idiag_src, local, ipv4);
  put_address(request.body.id.idiag_dst, remote, ipv4);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  // The kernel answers while it takes the request, so the answer is already queued.
  alignas(nlmsghdr) char answer[1024];
  const ssize_t size = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (size < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // An error message (no such socket among them) is shorter and has another type.
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
      header->nlmsg_len > static_cast<std::size_t>(size)) {
    return std::nullopt;
  }
  inet_diag_msg found;
  std::memcpy(&found, NLMSG_DATA(header), sizeof found);
  if (found.id.idiag_sport != request.body.id.idiag_sport ||
      found.id.idiag_dport != request.body.id.idiag_dport) {
    return std::nullopt;
  }
  return found;
}

bool is_unspecified(const SocketEndpoint& endpoint) {
  static constexpr std::array<std::uint8_t, 16> kAnyV6{};
  static constexpr std::array<std::uint8_t, 16> kAnyV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return endpoint.address == kAnyV6 || endpoint.address == kAnyV4;
}

bool is_digits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors is the socket with this link text.
bool process_holds(const std::string& fd_dir, const std::string& link_text) {
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  while (const dirent* fd = ::readdir(fds)) {
    const std::string path = fd_dir + "/" + fd->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link_text) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

ConnectionOwner tcp_connection_owner(const SocketEndpoint& local, const SocketEndpoint& remote) {
  const std::optional<inet_diag_msg> found = ask_socket_diagnostics(local, remote);
  // A time-wait socket is a closed connection's memory and names no user.
  if (!found || found->idiag_state == kTcpTimeWait) return {ConnectionOwner::Answer::kUnknown};
  return {ConnectionOwner::Answer::kOwner, found->idiag_uid};
}

std::optional<std::vector<TcpListener>> tcp_listeners_for(const SocketEndpoint& destination) {
  const std::optional<std::vector<TcpTableEntry>> entries = read_tcp_tables();
  if (!entries) return std::nullopt;
  std::vector<TcpListener> listeners;
  for (const TcpTableEntry& entry : *entries) {
    if (entry.state != kTcpListen || entry.local.port != destination.port) continue;
    if (entry.local == destination || is_unspecified(entry.local)) {
      listeners.push_back({entry.local, entry.uid, entry.inode});
    }
  }
  return listeners;
}

std::optional<SocketProgram> program_holding_socket(std::uint64_t inode) {
  const std::string link_text = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::optional<SocketProgram> holder;
  while (const dirent* process = ::readdir(processes)) {
    if (!is_digits(process->d_name)) continue;
    const std::string dir = std::string("/proc/") + process->d_name;
    if (!process_holds(dir + "/fd", link_text)) continue;
    Result<std::string> name = read_file(dir + "/comm");
    std::string text = name.ok() ? name.value() : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    holder = SocketProgram{std::atoi(process->d_name), text};
    break;
  }
  ::closedir(processes);
  return holder;
}

}  // namespace mivra::platform
