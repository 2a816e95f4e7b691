#pragma once
// The agent service's socket layer: one listener on 127.0.0.1 and an accept thread. Each
// connection is served on a thread of its own, which reads one request under deadlines, writes
// its one response and closes; a thread that has finished waits briefly for the next connection.
// Connections that send nothing cannot hold the service: their first byte and their headers are
// due soon after the accept, and at the connection cap a new connection closes the oldest one
// that has not sent its whole request. The owner of each connection is asked as it is accepted:
// a program of another user is turned away without taking a place under the cap, and one whose
// owner the system cannot name is closed unanswered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "mcp/service/host_env.h"
#include "mcp/service/jsonrpc_dispatch.h"
#include "mcp/service/server_control.h"

namespace mivra {

class McpRuntime;

struct McpServerLimits {
  // Each counted from the accept: the request's first byte, its request line and headers, and
  // the whole request with its body.
  std::chrono::milliseconds first_byte_time{1000};
  std::chrono::milliseconds head_time{2000};
  std::chrono::milliseconds read_time{10000};
  std::chrono::milliseconds send_time{10000};  // the whole response
  // Connections served at once. At the cap a new connection closes the oldest one still sending
  // its request; only while every one is being answered do new ones wait in the listen backlog.
  std::size_t max_connections = 64;
  // Connections of other users being turned away at once (outside the cap above); more are
  // closed without a reply.
  std::size_t max_refusals = 4;
  // After a 413 the unread body is drained (up to these bounds) before the close, so the client
  // reads the answer instead of a connection reset.
  std::size_t drain_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds drain_time{3000};
  // How long a thread that has served a connection waits for the next one before it ends.
  std::chrono::milliseconds idle_thread_time{2000};
  // How long a stop waits for the connections being answered (a diagnosis takes seconds).
  std::chrono::milliseconds stop_time{4000};
};

// The connection threads of the servers started with it, each counted until it has let go of
// everything its server shares with the program (the program's handle, the tools' settings).
class ConnectionThreads {
 public:
  void count_in();
  void count_out();
  // Waits up to `limit` for every counted thread to end; false when some still run.
  bool wait_for_none(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  std::size_t running_ = 0;
};

// Stops a running server, then listens on 127.0.0.1 at `port` (0: any free port) and answers the
// port bound. A bind failure answers "无法在 127.0.0.1:<port> 启动本地 MCP 服务：<OS error>".
// Its connection threads are counted in `threads` (a tally of their own when none is given).
Result<std::uint16_t> start_mcp_http_server(const HostEnv& env, std::uint16_t port,
                                            ToolExecutor execute_tool,
                                            const McpServerLimits& limits = {},
                                            std::shared_ptr<ConnectionThreads> threads = nullptr);

// Closes the listener and waits for the accept thread, which waits up to `stop_time` for the
// connections being answered. Threads still answering then go on: whoever owns what they hold
// waits for them through the server's `ConnectionThreads`. Does nothing when no server runs.
void stop_mcp_http_server(McpRuntime& runtime);

// The server the page's service switch and the start-up task turn on and off, with the tools it
// hands every call to.
class HttpServerControl final : public McpServerControl {
 public:
  explicit HttpServerControl(ToolExecutor execute_tool, McpServerLimits limits = {})
      : execute_tool_(std::move(execute_tool)), limits_(limits) {}

  Result<std::uint16_t> start(const HostEnv& env, std::uint16_t port) override {
    return start_mcp_http_server(env, port, execute_tool_, limits_, threads_);
  }
  void stop(McpRuntime& runtime) override { stop_mcp_http_server(runtime); }
  bool wait_for_requests(std::chrono::milliseconds limit) override {
    return threads_->wait_for_none(limit);
  }

 private:
  ToolExecutor execute_tool_;
  McpServerLimits limits_;
  // Shared with every connection thread, which may outlive this control.
  std::shared_ptr<ConnectionThreads> threads_ = std::make_shared<ConnectionThreads>();
};

}  // namespace mivra
