#include "mcp/service/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "mcp/service/http_service.h"
#include "mcp/service/runtime.h"
#include "platform/socket_owners.h"

namespace mivra {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The connection's bytes, each read waiting no later than the deadline of the part being read:
// the first byte, the head (request line and headers), the whole request.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, Clock::time_point accepted, const McpServerLimits& limits)
      : fd_(fd),
        head_deadline_(accepted + limits.head_time),
        request_deadline_(accepted + limits.read_time),
        deadline_(std::min(accepted + limits.first_byte_time, head_deadline_)) {}

  std::optional<std::size_t> read_some(char* buffer, std::size_t capacity) override {
    for (;;) {
      if (!wait_for(fd_, POLLIN, std::min(deadline_, request_deadline_))) return std::nullopt;
      const ssize_t n = ::recv(fd_, buffer, capacity, 0);
      if (n > 0 && !head_read_) deadline_ = head_deadline_;
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return std::nullopt;
    }
  }

  void head_read() override {
    head_read_ = true;
    deadline_ = request_deadline_;
  }

 private:
  int fd_;
  Clock::time_point head_deadline_;
  Clock::time_point request_deadline_;
  Clock::time_point deadline_;  // of the part being read
  bool head_read_ = false;
};

// Writes everything before the deadline; a failure is dropped (the connection closes anyway).
void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the sending side and reads what the client still sends, within bounds, so the close does
// not reset the connection before the client has read the answer.
void drain_before_close(int fd, const McpServerLimits& limits) {
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + limits.drain_time;
  char buffer[16384];
  for (std::size_t drained = 0; drained < limits.drain_bytes;) {
    if (!wait_for(fd, POLLIN, deadline)) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// An accepted connection on its way to a thread.
struct Accepted {
  UniqueFd fd;
  Clock::time_point at;
  std::uint64_t serial = 0;  // its place among the connections still sending their request
  // Set for a connection a program of another user made: it is only turned away.
  std::optional<uid_t> foreign_owner;
};

// What the accept thread and every connection thread share; connection threads may outlive the
// server's stop, so they hold it by a shared pointer.
//
// Each connection is served on a thread of its own. A thread that has finished its connection
// waits a moment for the next one before it ends: a waiting thread wakes at once, where a new
// thread on a busy machine first queues behind every running one.
struct ServerCore {
  ServerCore(const HostEnv& env, JsonRpcHandler handler, McpServerLimits server_limits,
             std::shared_ptr<ConnectionThreads> thread_tally)
      : service(env, std::move(handler)), limits(server_limits), tally(std::move(thread_tally)) {}

  McpHttpService service;
  const McpServerLimits limits;
  const std::shared_ptr<ConnectionThreads> tally;

  std::mutex mutex;
  std::condition_variable handed_over;
  std::deque<Accepted> waiting;  // connections handed to idle threads, not yet taken
  std::size_t idle_threads = 0;
  std::size_t threads = 0;  // connection threads started and not yet ended
  std::condition_variable thread_ended;
  bool closing = false;
  // Connections counted against the cap, and those closed to make room whose thread has not
  // let go of them yet.
  std::size_t counted = 0;
  std::size_t pushed_out = 0;
  // The counted connections still sending their request, oldest first, by serial.
  std::map<std::uint64_t, int> unanswered;
  std::uint64_t next_serial = 0;
  // Connections of other users being turned away; they never hold one of the counted places.
  std::size_t refusing = 0;
};

// Whether a new connection can be taken: below the cap, or at it with a connection still sending
// its request that can make room.
bool has_room(ServerCore& core) {
  std::lock_guard lock(core.mutex);
  return core.counted < core.limits.max_connections ||
         (!core.unanswered.empty() && core.pushed_out < core.limits.max_connections);
}

// Counts the new connection in and answers it ready to be served: below the cap at once, at the
// cap by closing the oldest connection still sending its request (its thread sees the end of the
// stream and lets go of it). Nothing, with `fd` left open, while every counted connection is
// being answered.
std::optional<Accepted> admit(ServerCore& core, UniqueFd& fd) {
  std::lock_guard lock(core.mutex);
  if (core.counted >= core.limits.max_connections) {
    if (core.unanswered.empty() || core.pushed_out >= core.limits.max_connections)
      return std::nullopt;
    const auto oldest = core.unanswered.begin();
    ::shutdown(oldest->second, SHUT_RDWR);
    core.unanswered.erase(oldest);
    --core.counted;
    ++core.pushed_out;
  }
  ++core.counted;
  const std::uint64_t serial = core.next_serial++;
  core.unanswered.emplace(serial, fd.get());
  return Accepted{std::move(fd), Clock::now(), serial};
}

// The request has been read (or failed to be): the connection is no longer one that makes room.
// False when it was closed to make room meanwhile.
bool finish_reading(ServerCore& core, std::uint64_t serial) {
  std::lock_guard lock(core.mutex);
  return core.unanswered.erase(serial) == 1;
}

void let_go(ServerCore& core, bool counted) {
  std::lock_guard lock(core.mutex);
  --(counted ? core.counted : core.pushed_out);
}

// Whether the program at the other end runs as this service's user: the service and every token
// it accepts belong to the user it runs as.
struct PeerOwner {
  enum class Kind { kOwnUser, kForeign, kUnknown };
  Kind kind = Kind::kUnknown;
  uid_t uid = 0;
};

// A connection whose maker the system cannot name (it has already reset, or closed and left only
// its time-wait record) counts as unknown and is never served; only where the system tells no owner
// of any connection does the loopback address alone admit it.
PeerOwner peer_owner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return {};
  }
  const std::optional<platform::SocketEndpoint> here = platform::endpoint_of(local);
  const std::optional<platform::SocketEndpoint> there = platform::endpoint_of(peer);
  if (!here || !there) return {};
  using Answer = platform::ConnectionOwner::Answer;
  const platform::ConnectionOwner owner = platform::tcp_connection_owner(*there, *here);
  switch (owner.answer) {
    case Answer::kOwner:
      if (owner.uid == ::geteuid()) return {PeerOwner::Kind::kOwnUser};
      return {PeerOwner::Kind::kForeign, owner.uid};
    case Answer::kUntracked: return {PeerOwner::Kind::kOwnUser};
    case Answer::kUnknown: break;
  }
  return {};
}

// Takes a connection of another user to be turned away, outside the counted places; nothing while
// `max_refusals` are being turned away already (it is then closed without a reply).
std::optional<Accepted> admit_refusal(ServerCore& core, UniqueFd& fd, uid_t owner) {
  std::lock_guard lock(core.mutex);
  if (core.refusing >= core.limits.max_refusals) return std::nullopt;
  ++core.refusing;
  return Accepted{std::move(fd), Clock::now(), 0, owner};
}

// Answers a connection of another user with the refusal, before a byte of its request (its token
// included) is read.
void refuse_connection(ServerCore& core, Accepted connection) {
  const int fd = connection.fd.get();
  const std::string answer = core.service.refuse_foreign_user(*connection.foreign_owner);
  send_all(fd, answer, Clock::now() + core.limits.send_time);
  drain_before_close(fd, core.limits);
  connection.fd.reset();
  std::lock_guard lock(core.mutex);
  --core.refusing;
}

void serve_connection(ServerCore& core, Accepted connection) {
  if (connection.foreign_owner) return refuse_connection(core, std::move(connection));
  const McpServerLimits& limits = core.limits;
  const int fd = connection.fd.get();
  std::optional<std::string> answer;
  SocketSource source(fd, connection.at, limits);
  const std::optional<IncomingHttpRequest> request = read_http_request(source);
  const bool counted = finish_reading(core, connection.serial);
  if (request && counted) answer = core.service.respond(*request);
  if (answer) {
    send_all(fd, *answer, Clock::now() + limits.send_time);
    if (!request->body) drain_before_close(fd, limits);
  }
  connection.fd.reset();
  let_go(core, counted);
}

// Serves its first connection and then each one handed to it, until none comes for a while or
// the server closes.
void connection_thread(std::shared_ptr<ServerCore> core, Accepted first) {
  const std::shared_ptr<ConnectionThreads> tally = core->tally;
  for (Accepted connection = std::move(first); connection.fd.valid();) {
    serve_connection(*core, std::move(connection));
    std::unique_lock lock(core->mutex);
    ++core->idle_threads;
    core->handed_over.wait_for(lock, core->limits.idle_thread_time,
                               [&] { return !core->waiting.empty() || core->closing; });
    --core->idle_threads;
    if (core->waiting.empty()) break;
    connection = std::move(core->waiting.front());
    core->waiting.pop_front();
  }
  {
    std::lock_guard lock(core->mutex);
    --core->threads;
    core->thread_ended.notify_all();
  }
  // The server, and with it the program's handle and the tools, is let go of before the thread
  // counts itself out.
  core.reset();
  tally->count_out();
}

// Hands the connection to an idle thread, or starts one; when no thread can be made the
// connection is closed.
void start_serving(const std::shared_ptr<ServerCore>& core, Accepted connection) {
  const std::uint64_t serial = connection.serial;
  const bool refusal = connection.foreign_owner.has_value();
  {
    std::lock_guard lock(core->mutex);
    if (core->idle_threads > core->waiting.size()) {
      core->waiting.push_back(std::move(connection));
      core->handed_over.notify_one();
      return;
    }
  }
  core->tally->count_in();
  try {
    // The descriptor moves into the thread's own arguments, so a failed start closes it.
    std::thread thread(connection_thread, core, std::move(connection));
    {
      std::lock_guard lock(core->mutex);
      ++core->threads;
    }
    // Counted before it can end; its end is waited for by `close_server` and through the tally.
    thread.detach();
  } catch (const std::system_error&) {
    core->tally->count_out();
    if (refusal) {
      std::lock_guard lock(core->mutex);
      --core->refusing;
    } else {
      let_go(*core, finish_reading(*core, serial));
    }
  }
}

// Tells the idle threads to end and waits, at most `stop_time`, for the busy ones to finish their
// connection: what they answer with belongs to the program, which is about to go.
void close_server(ServerCore& core) {
  std::unique_lock lock(core.mutex);
  core.closing = true;
  core.handed_over.notify_all();
  core.thread_ended.wait_for(lock, core.limits.stop_time, [&] { return core.threads == 0; });
}

constexpr int kCapRecheckMs = 20;

// Waits until the stop signal is raised (true) or a connection can be taken from `listener`
// (false); while every counted connection is being answered at the cap, new ones wait.
bool wait_for_connection_or_stop(ServerCore& core, const StopSignal& stop, int listener) {
  for (;;) {
    const bool room = has_room(core);
    pollfd entries[2] = {{stop.wait_fd(), POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = ::poll(entries, room ? 2 : 1, room ? -1 : kCapRecheckMs);
    if (stop.stopped() || (ready > 0 && entries[0].revents != 0)) return true;
    if (ready > 0 && room && entries[1].revents != 0) return false;
  }
}

// The accepted connection counted in, once there is room for it; nothing when the server stops
// first. Room can have gone since the wait: every connection may be being answered by now.
std::optional<Accepted> wait_for_room(ServerCore& core, const StopSignal& stop, UniqueFd fd) {
  for (;;) {
    if (std::optional<Accepted> admitted = admit(core, fd)) return admitted;
    pollfd entry{stop.wait_fd(), POLLIN, 0};
    if (stop.stopped() || ::poll(&entry, 1, kCapRecheckMs) > 0) return std::nullopt;
  }
}

void accept_loop(const std::shared_ptr<ServerCore>& core, const StopSignal* stop,
                 UniqueFd listener) {
  while (!wait_for_connection_or_stop(*core, *stop, listener.get())) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    UniqueFd connection(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (!connection.valid()) {
      // Out of descriptors or memory: the listener stays readable, so pause instead of spinning.
      constexpr int kAcceptRetryMs = 50;
      pollfd entry{stop->wait_fd(), POLLIN, 0};
      ::poll(&entry, 1, kAcceptRetryMs);
      continue;
    }
    if (!is_loopback_peer(peer)) continue;
    // The owner is asked here, before the connection can take a counted place: another user's
    // programs never crowd out this user's agents, and a connection whose owner cannot be named
    // is closed unanswered.
    const PeerOwner owner = peer_owner(connection.get());
    if (owner.kind == PeerOwner::Kind::kUnknown) continue;
    if (owner.kind == PeerOwner::Kind::kForeign) {
      if (std::optional<Accepted> refusal = admit_refusal(*core, connection, owner.uid)) {
        start_serving(core, std::move(*refusal));
      }
      continue;
    }
    std::optional<Accepted> admitted = wait_for_room(*core, *stop, std::move(connection));
    if (!admitted) break;
    start_serving(core, std::move(*admitted));
  }
  close_server(*core);
}

Result<UniqueFd> bind_loopback_listener(std::uint16_t port) {
  const auto failure = [port] {
    return Error{"无法在 127.0.0.1:" + std::to_string(port) + " 启动本地 MCP 服务：" +
                 last_os_error_text()};
  };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return failure();
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return failure();
  }
  return listener;
}

Result<std::uint16_t> bound_port(int listener) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Error{last_os_error_text()};
  }
  return ntohs(address.sin_port);
}

}  // namespace

void ConnectionThreads::count_in() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void ConnectionThreads::count_out() {
  std::lock_guard lock(mutex_);
  --running_;
  none_left_.notify_all();
}

bool ConnectionThreads::wait_for_none(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return none_left_.wait_for(lock, limit, [&] { return running_ == 0; });
}

Result<std::uint16_t> start_mcp_http_server(const HostEnv& env, std::uint16_t port,
                                            ToolExecutor execute_tool,
                                            const McpServerLimits& limits,
                                            std::shared_ptr<ConnectionThreads> threads) {
  const std::shared_ptr<McpRuntime> runtime = env.runtime();
  stop_mcp_http_server(*runtime);

  Result<UniqueFd> listener = bind_loopback_listener(port);
  if (!listener.ok()) return Error{listener.error()};
  Result<std::uint16_t> bound = bound_port(listener.value().get());
  if (!bound.ok()) return bound;
  Result<std::shared_ptr<StopSignal>> made = StopSignal::create();
  if (!made.ok()) return Error{made.error()};
  const std::shared_ptr<StopSignal> stop = made.value();

  JsonRpcHandler handler = [env, execute = std::move(execute_tool)](const McpAgent& agent,
                                                                    const JsonNode& message) {
    return dispatch_jsonrpc(env, agent, message, execute);
  };
  if (!threads) threads = std::make_shared<ConnectionThreads>();
  auto core = std::make_shared<ServerCore>(env, std::move(handler), limits, std::move(threads));
  try {
    stop->attach(std::thread(accept_loop, core, stop.get(), std::move(listener).value()));
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  runtime->server_stop.set(stop);
  runtime->server_port.set(bound.value());
  return bound;
}

void stop_mcp_http_server(McpRuntime& runtime) {
  if (const std::shared_ptr<StopSignal> stop = runtime.server_stop.take()) stop->stop();
  runtime.server_port.set(std::nullopt);
}

}  // namespace mivra
