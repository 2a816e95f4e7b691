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

// Asks the kernel's socket diagnostics (the netlink family that answers for TCP sockets from the
// kernel's own tables) one question and collects the socket records of the answer: the one socket
// a question by address pair names, or every socket of a dump. Nothing when the question cannot
// be asked or is answered with an error (for a pair: no such socket).
std::optional<std::vector<inet_diag_msg>> ask_socket_diagnostics(const inet_diag_req_v2& question,
                                                                 bool dump) {
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  request.body = question;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  // The kernel answers while it takes the request (a dump goes on as it is read), so every read
  // finds its part already there.
  std::vector<inet_diag_msg> found;
  alignas(nlmsghdr) char answer[16384];
  for (;;) {
    const ssize_t read = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (read <= 0) return std::nullopt;
    int left = static_cast<int>(read);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return found;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      std::memcpy(&found.emplace_back(), NLMSG_DATA(header), sizeof(inet_diag_msg));
    }
    if (!dump) return found;
  }
}

// The kernel's record of the one TCP socket with this local and remote address, asked for by that
// exact pair (the kernel looks the pair up in its connection hash; no table is walked).
std::optional<inet_diag_msg> socket_with_addresses(const SocketEndpoint& local,
                                                   const SocketEndpoint& remote) {
  const bool ipv4 = is_ipv4_mapped(local) && is_ipv4_mapped(remote);
  inet_diag_req_v2 question{};
  question.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  question.sdiag_protocol = IPPROTO_TCP;
  question.idiag_states = ~0u;
  question.id.idiag_sport = htons(local.port);
  question.id.idiag_dport = htons(remote.port);
  put_address(question.id.idiag_src, local, ipv4);
  put_address(question.id.idiag_dst, remote, ipv4);
  question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const std::optional<std::vector<inet_diag_msg>> found = ask_socket_diagnostics(question, false);
  if (!found || found->size() != 1 || found->front().id.idiag_sport != question.id.idiag_sport ||
      found->front().id.idiag_dport != question.id.idiag_dport) {
    return std::nullopt;
  }
  return found->front();
}

// The local address of a socket record of the given family.
SocketEndpoint local_endpoint_of(const inet_diag_msg& record) {
  SocketEndpoint endpoint;
  if (record.idiag_family == AF_INET) {
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, record.id.idiag_src, 4);
  } else {
    std::memcpy(endpoint.address.data(), record.id.idiag_src, 16);
  }
  endpoint.port = ntohs(record.id.idiag_sport);
  return endpoint;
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
  const std::optional<inet_diag_msg> found = socket_with_addresses(local, remote);
  // A time-wait socket is a closed connection's memory and names no user.
  if (!found || found->idiag_state == kTcpTimeWait) return {ConnectionOwner::Answer::kUnknown};
  return {ConnectionOwner::Answer::kOwner, found->idiag_uid};
}

std::optional<std::vector<TcpListener>> tcp_listeners_for(const SocketEndpoint& destination) {
  std::optional<std::vector<TcpListener>> listeners;
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 question{};
    question.sdiag_family = static_cast<std::uint8_t>(family);
    question.sdiag_protocol = IPPROTO_TCP;
    question.idiag_states = 1u << kTcpListen;
    const std::optional<std::vector<inet_diag_msg>> found = ask_socket_diagnostics(question, true);
    if (!found) continue;
    if (!listeners) listeners.emplace();
    for (const inet_diag_msg& record : *found) {
      const SocketEndpoint local = local_endpoint_of(record);
      if (local.port != destination.port) continue;
      if (local == destination || is_unspecified(local)) {
        listeners->push_back({local, record.idiag_uid, record.idiag_inode});
      }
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
