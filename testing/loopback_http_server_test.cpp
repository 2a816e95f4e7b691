#include "testing/loopback_http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/proxy_wire.h"

namespace mivra::testing {
namespace {

using namespace std::chrono_literals;

struct PersistenceCase {
  const char* name;
  std::string request_head;  // first line and headers, without the blank line
  bool close_connection;
  std::optional<std::size_t> declared_length;
  bool kept;
};

// Whether a connection carries a second request is decided by the client's version and Connection
// header, and by the response: a "close" or a body whose end only the connection's end marks.
TEST(LoopbackHttpServer, AConnectionCarriesTheNextRequestUnlessEitherSideClosesIt) {
  const PersistenceCase cases[] = {
      {"HTTP/1.1 by default", "GET /a HTTP/1.1\r\nHost: x", false, std::nullopt, true},
      {"HTTP/1.1 asking to close", "GET /a HTTP/1.1\r\nConnection: Close", false, std::nullopt,
       false},
      {"HTTP/1.1 with other options", "GET /a HTTP/1.1\r\nConnection: Upgrade, close", false,
       std::nullopt, false},
      {"HTTP/1.0 by default", "GET /a HTTP/1.0", false, std::nullopt, false},
      {"HTTP/1.0 asking to keep", "GET /a HTTP/1.0\r\nConnection: keep-alive", false, std::nullopt,
       true},
      {"a response that closes", "GET /a HTTP/1.1", true, std::nullopt, false},
      {"a declared length past the body", "GET /a HTTP/1.1", false, 5, false},
  };
  for (const PersistenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const ReceivedRequest&) {
      ScriptedResponse response = ScriptedResponse::text(200, "ok");
      response.close_connection = c.close_connection;
      response.declared_length = c.declared_length;
      return response;
    });
    auto connected = wire::connect_tcp("127.0.0.1", server.port(), 5s);
    ASSERT_TRUE(connected.ok());
    const int fd = connected.value().get();
    const std::string request = c.request_head + "\r\n\r\n";
    ASSERT_TRUE(wire::write_all(fd, request, wire::deadline_in(5s)).ok());
    auto head = wire::read_http_head(fd, wire::deadline_in(5s));
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head.value().find("Connection: close") == std::string::npos, c.kept);
    char body[2];
    ASSERT_TRUE(wire::read_exact(fd, body, sizeof body, wire::deadline_in(5s)).ok());

    ASSERT_TRUE(wire::write_all(fd, request, wire::deadline_in(5s)).ok());
    auto second = wire::read_http_head(fd, wire::deadline_in(5s));
    EXPECT_EQ(second.ok(), c.kept);
    if (second.ok()) {
      EXPECT_TRUE(second.value().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_EQ(server.requests().size(), c.kept ? 2u : 1u);
  }
}

// Requests sent back to back are answered in order, each with its own body.
TEST(LoopbackHttpServer, PipelinedRequestsAreAnsweredInOrder) {
  LoopbackHttpServer server([](const ReceivedRequest& request) {
    return ScriptedResponse::text(200, request.target + ":" + request.body);
  });
  auto connected = wire::connect_tcp("127.0.0.1", server.port(), 5s);
  ASSERT_TRUE(connected.ok());
  const int fd = connected.value().get();
  ASSERT_TRUE(wire::write_all(fd,
                              "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                              "GET /two HTTP/1.1\r\n\r\n",
                              wire::deadline_in(5s))
                  .ok());
  for (const std::string expected : {"/one:abc", "/two:"}) {
    auto head = wire::read_http_head(fd, wire::deadline_in(5s));
    ASSERT_TRUE(head.ok());
    EXPECT_NE(head.value().find("Content-Length: " + std::to_string(expected.size())),
              std::string::npos);
    std::string body(expected.size(), '\0');
    ASSERT_TRUE(wire::read_exact(fd, body.data(), body.size(), wire::deadline_in(5s)).ok());
    EXPECT_EQ(body, expected);
  }
}

}  // namespace
}  // namespace mivra::testing
