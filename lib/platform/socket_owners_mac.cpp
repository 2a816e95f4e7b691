#include "platform/socket_owners.h"

namespace mivra::platform {

// The system keeps no socket table that names an owner for a program without privileges here,
// so it tells nothing, and callers act as they do when they cannot know.

ConnectionOwner tcp_connection_owner(const SocketEndpoint&, const SocketEndpoint&) {
  return {ConnectionOwner::Answer::kUntracked};
}

std::optional<std::vector<TcpListener>> tcp_listeners_for(const SocketEndpoint&) {
  return std::nullopt;
}

std::optional<SocketProgram> program_holding_socket(std::uint64_t) { return std::nullopt; }

}  // namespace mivra::platform
