#include "mcp/service/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "mcp/service/runtime.h"
#include "mcp/service/testing/stand_in_tools.h"
#include "mcp/service/testing/test_agent.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything the server sends until it closes (or nothing arrives for `quiet_ms`).
std::string read_until_close(int fd, int quiet_ms = 10000) {
  std::string got;
  char buffer[4096];
  for (pollfd entry{fd, POLLIN, 0}; ::poll(&entry, 1, quiet_ms) == 1;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string round_trip(std::uint16_t port, std::string_view request) {
  const UniqueFd fd = connect_loopback(port);
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return read_until_close(fd.get());
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

class McpServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_mcp_http_server(*env_.runtime()); }

  std::uint16_t start(const McpServerLimits& limits = {}, std::uint16_t port = 0) {
    const Result<std::uint16_t> bound =
        start_mcp_http_server(env_, port, testing::stand_in_tool, limits);
    EXPECT_TRUE(bound.ok()) << bound.error();
    return bound.ok() ? bound.value() : 0;
  }
  std::string ping_request() const {
    const std::string body = R"({"jsonrpc":"2.0","id":4,"method":"ping"})";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  testing::TempDir temp_;
  HostEnv env_{nullptr, temp_.path(), std::make_shared<DesktopStateInner>()};
  std::string token_ = testing::seed_agent(*env_.runtime(), "Claude");
};

TEST_F(McpServerTest, ServesOneRequestPerConnectionAndRecordsItsPort) {
  const std::uint16_t port = start();
  EXPECT_EQ(env_.runtime()->server_port.get(), port);
  const std::string answer = round_trip(port, ping_request());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}")) << answer;

  stop_mcp_http_server(*env_.runtime());
  EXPECT_EQ(env_.runtime()->server_port.get(), std::nullopt);
  EXPECT_EQ(env_.runtime()->server_stop.get(), nullptr);
}

TEST_F(McpServerTest, TheServerControlStartsAndStopsTheRuntimesServer) {
  HttpServerControl control(testing::stand_in_tool);
  const auto port = control.start(env_, 0);
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(env_.runtime()->server_port.get(), port.value());
  EXPECT_TRUE(round_trip(port.value(), ping_request()).starts_with("HTTP/1.1 200 OK"));
  control.stop(*env_.runtime());
  EXPECT_EQ(env_.runtime()->server_port.get(), std::nullopt);
}

TEST_F(McpServerTest, RestartsOnTheSamePortRightAfterServing) {
  const std::uint16_t port = start();
  for (int round = 0; round < 3; ++round) {
    // A served connection leaves the port in TIME_WAIT on the server's side.
    EXPECT_TRUE(round_trip(port, ping_request()).starts_with("HTTP/1.1 200 OK"));
    stop_mcp_http_server(*env_.runtime());
    EXPECT_EQ(start({}, port), port);
  }
}

TEST_F(McpServerTest, APortInUseAnswersTheBindFailure) {
  const std::uint16_t port = start();
  testing::TempDir other_dir;
  const HostEnv other{nullptr, other_dir.path(), std::make_shared<DesktopStateInner>()};
  const Result<std::uint16_t> second = start_mcp_http_server(other, port, testing::stand_in_tool);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "无法在 127.0.0.1:" + std::to_string(port) +
                                " 启动本地 MCP 服务：Address already in use (os error 98)");
  EXPECT_EQ(other.runtime()->server_port.get(), std::nullopt);
}

TEST_F(McpServerTest, ClosesASilentConnectionAtTheDeadlineWithoutAReply) {
  McpServerLimits limits;
  limits.read_time = std::chrono::milliseconds(200);
  const std::uint16_t port = start(limits);
  const UniqueFd fd = connect_loopback(port);
  ASSERT_EQ(::send(fd.get(), "POST /mcp HTTP/1.1\r\n", 20, MSG_NOSIGNAL), 20);
  EXPECT_EQ(read_until_close(fd.get()), "");
}

TEST_F(McpServerTest, ConnectionsBeyondTheCapWaitUntilOneEnds) {
  McpServerLimits limits;
  limits.max_connections = 2;
  const std::uint16_t port = start(limits);
  std::vector<UniqueFd> idle;
  idle.push_back(connect_loopback(port));
  idle.push_back(connect_loopback(port));
  const UniqueFd waiting = connect_loopback(port);
  const std::string request = ping_request();
  ASSERT_EQ(::send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_until_close(waiting.get(), 300), "");  // held in the backlog
  idle.pop_back();  // one idle client goes away, which frees a place
  EXPECT_TRUE(read_until_close(waiting.get()).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(McpServerTest, ThreadsAndDescriptorsReturnToTheirBaselineAfterALoadRun) {
  const std::size_t threads_before = entries_in("/proc/self/task");
  const std::size_t fds_before = entries_in("/proc/self/fd");
  const std::uint16_t port = start();
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(round_trip(port, ping_request()).starts_with("HTTP/1.1 200"));
      }
    });
  }
  for (std::thread& client : clients) client.join();
  stop_mcp_http_server(*env_.runtime());
  // Idle connection threads end once the server is stopped; busy ones after their connection.
  for (int wait = 0; wait < 200 && entries_in("/proc/self/task") != threads_before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(entries_in("/proc/self/task"), threads_before);
  EXPECT_EQ(entries_in("/proc/self/fd"), fds_before);
}

// A client that writes its whole request before it reads (as most HTTP clients do) still gets
// the 413: the body is drained after the answer, so the close does not reset the connection.
TEST_F(McpServerTest, AClientSendingAnOversizedBodyFirstReadsThe413) {
  const std::uint16_t port = start();
  const std::string body(5 * 1024 * 1024, 'x');
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 0; round < 20; ++round) {
    const UniqueFd fd = connect_loopback(port);
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "round " << round << ": " << std::strerror(errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(read_until_close(fd.get()).starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  }
}

// curl, an independent client, reads the 413 for a body far over the limit every time: the body
// is drained after the answer instead of the connection being reset.
TEST_F(McpServerTest, CurlReadsThe413ForAFiveMegabyteBodyEveryTime) {
  const std::uint16_t port = start();
  const fs::path body = temp_.path() / "body.json";
  std::ofstream(body) << std::string(5 * 1024 * 1024, 'x');
  for (int round = 0; round < 20; ++round) {
    // Without "Expect: 100-continue" curl sends the whole body at once.
    const Result<CommandOutput> run = ProcessCommandRunner().run(
        {"/usr/bin/curl", {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "-H",
                          "Authorization: Bearer " + token_, "--data-binary", "@" + body.string(),
                          "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().stdout_text, "413") << run.value().stderr_text;
  }
}

}  // namespace
}  // namespace mivra
