#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/files.h"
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

std::optional<uid_t> tcp_connection_owner(const SocketEndpoint& local,
                                          const SocketEndpoint& remote) {
  const std::optional<std::vector<TcpTableEntry>> entries = read_tcp_tables();
  if (!entries) return std::nullopt;
  // A time-wait row is a closed socket's memory and names no user.
  const auto match = std::find_if(entries->begin(), entries->end(), [&](const TcpTableEntry& e) {
    return e.local == local && e.remote == remote && e.state != kTcpTimeWait &&
           e.state != kTcpListen;
  });
  if (match == entries->end()) return std::nullopt;
  return match->uid;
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
