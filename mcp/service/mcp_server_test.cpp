#include "mcp/service/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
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
  // An authenticated POST of `body`.
  std::string post(const std::string& body) const {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string ping_request() const { return post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"); }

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

// Whether the server closes the connection without sending a byte, waiting at most `bound_ms`
// (generous: only a server that never closes runs into it).
bool closed_without_reply(int fd, int bound_ms = 10000) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, bound_ms) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(McpServerTest, ClosesASilentConnectionAtTheDeadlineWithoutAReply) {
  McpServerLimits limits;
  limits.read_time = std::chrono::milliseconds(200);
  const std::uint16_t port = start(limits);
  const UniqueFd fd = connect_loopback(port);
  ASSERT_EQ(::send(fd.get(), "POST /mcp HTTP/1.1\r\n", 20, MSG_NOSIGNAL), 20);
  EXPECT_TRUE(closed_without_reply(fd.get()));
}

// The request's first byte and its head are due soon after the accept, however long the whole
// request may take: neither silence nor a head sent a byte at a time holds a connection.
TEST_F(McpServerTest, TheFirstByteAndTheHeadHaveDeadlinesOfTheirOwn) {
  McpServerLimits limits;
  limits.first_byte_time = std::chrono::milliseconds(100);
  limits.head_time = std::chrono::milliseconds(300);
  limits.read_time = std::chrono::minutes(5);
  const std::uint16_t port = start(limits);

  const UniqueFd silent = connect_loopback(port);
  EXPECT_TRUE(closed_without_reply(silent.get()));

  const UniqueFd trickling = connect_loopback(port);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  bool closed = false;
  for (std::size_t sent = 0; !closed && sent < 2000; ++sent) {
    const char byte = sent < head.size() ? head[sent] : 'x';
    if (::send(trickling.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
    pollfd entry{trickling.get(), POLLIN, 0};
    closed = ::poll(&entry, 1, 20) == 1;
  }
  EXPECT_TRUE(closed_without_reply(trickling.get()));

  // A head in time leaves the body the whole request's time.
  const UniqueFd slow_body = connect_loopback(port);
  const std::string request = ping_request();
  const std::size_t head_size = request.find("\r\n\r\n") + 4;
  ASSERT_EQ(::send(slow_body.get(), request.data(), head_size, MSG_NOSIGNAL),
            static_cast<ssize_t>(head_size));
  std::this_thread::sleep_for(limits.head_time * 2);
  const std::string_view body = std::string_view(request).substr(head_size);
  ASSERT_EQ(::send(slow_body.get(), body.data(), body.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(body.size()));
  EXPECT_TRUE(read_until_close(slow_body.get()).starts_with("HTTP/1.1 200 OK")) << "slow body";
}

// Connections that connect and send nothing, as many as the cap and far more, do not keep an
// agent from being answered: each new connection at the cap closes the oldest one that has not
// sent its request. (The deadlines are set long, so only that makes room here.)
TEST_F(McpServerTest, SilentConnectionsDoNotKeepAnAgentFromBeingAnswered) {
  McpServerLimits limits;
  limits.first_byte_time = limits.head_time = limits.read_time = std::chrono::minutes(5);
  const std::uint16_t port = start(limits);
  for (const std::size_t silent_count : {std::size_t{64}, std::size_t{200}}) {
    std::vector<UniqueFd> silent;
    for (std::size_t i = 0; i < silent_count; ++i) silent.push_back(connect_loopback(port));
    const std::string answer = round_trip(port, ping_request());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << silent_count << ": " << answer;
    // The oldest silent connection made room, without a reply.
    EXPECT_TRUE(closed_without_reply(silent.front().get())) << silent_count;
  }
}

// Connections whose requests are being answered are not closed: at the cap a new connection
// waits in the backlog until one of them ends.
TEST_F(McpServerTest, ConnectionsBeyondTheCapWaitWhileEveryOneIsBeingAnswered) {
  McpServerLimits limits;
  limits.max_connections = 2;
  std::latch both_in_tools(2);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const ToolExecutor holding_tool = [&](const HostEnv&, const McpAgent&, const std::string&,
                                        const Json&) -> Result<Json> {
    both_in_tools.count_down();
    released.wait();
    return Json::object();
  };
  const Result<std::uint16_t> bound = start_mcp_http_server(env_, 0, holding_tool, limits);
  ASSERT_TRUE(bound.ok()) << bound.error();
  const std::string call =
      post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
  std::vector<UniqueFd> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connect_loopback(bound.value()));
    ASSERT_EQ(::send(busy.back().get(), call.data(), call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(call.size()));
  }
  both_in_tools.wait();
  const UniqueFd waiting = connect_loopback(bound.value());
  const std::string request = ping_request();
  ASSERT_EQ(::send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(read_until_close(waiting.get(), 300), "");  // held in the backlog
  release.set_value();
  for (const UniqueFd& fd : busy)
    EXPECT_TRUE(read_until_close(fd.get()).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(read_until_close(waiting.get()).starts_with("HTTP/1.1 200 OK"));
}

// A number id comes back in the very text it was sent in, through the whole server.
TEST_F(McpServerTest, EchoesEveryIdInTheTextItWasSentIn) {
  const std::uint16_t port = start();
  const std::string ids[] = {"18446744073709551616",
                             "123456789012345678901234567890",
                             "-0",
                             "1.50",
                             "0",
                             "-7",
                             "1e3",
                             R"("18446744073709551616")",
                             R"("a\u00e9")"};
  std::string batch = "[";
  std::string expected = "[";
  for (const std::string& id : ids) {
    const std::string separator = batch.size() > 1 ? "," : "";
    batch += separator + R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}";
    // A string id comes back in the program's own escaping, as any string does.
    const std::string echoed = id == R"("a\u00e9")" ? R"("aé")" : id;
    expected += separator + R"({"id":)" + echoed + R"(,"jsonrpc":"2.0","result":{}})";
  }
  batch += "]";
  expected += "]";
  const std::string answer = round_trip(port, post(batch));
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + expected)) << answer;
}

TEST_F(McpServerTest, ThreadsAndDescriptorsReturnToTheirBaselineAfterALoadRun) {
  // A first thread brings up what the runtime starts beside it for good (a sanitizer's own
  // thread), so the baseline counts that.
  std::thread([] {}).join();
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
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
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
        {"/usr/bin/curl",
         {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:", "-H",
          "Authorization: Bearer " + token_, "--data-binary", "@" + body.string(),
          "http://127.0.0.1:" + std::to_string(port) + "/mcp"}});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().stdout_text, "413") << run.value().stderr_text;
  }
}

}  // namespace
}  // namespace mivra
