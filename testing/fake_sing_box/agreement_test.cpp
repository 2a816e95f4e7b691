// The stand-in against real sing-box on the same configurations: the first error line each
// writes (colours removed) must be the same, for `check` and, where the check passes, for `run`.
// Real sing-box is the oracle.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/fake_sing_box/fake_sing_box.h"
#include "testing/loopback_http_server.h"
#include "testing/proxy_wire.h"
#include "testing/temp_dir.h"

namespace mivra::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A small configuration that both cores run without reaching anything: no inbounds, outbounds
// that are only dialled when used.
json base_config() {
  return json::parse(R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "local", "tag": "local-dns"},
                        {"type": "udp", "tag": "remote-dns", "server": "127.0.0.1", "detour": "proxy"}],
            "final": "local-dns"},
    "outbounds": [{"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 1080},
                  {"type": "direct", "tag": "direct"}],
    "route": {"default_domain_resolver": "local-dns",
              "rules": [{"domain_suffix": ["example.test"], "outbound": "direct"}],
              "final": "proxy"}
  })");
}

// The first line at error or fatal level, colours removed; empty when there is none.
std::string first_error_line(const std::string& output) {
  std::istringstream lines(strip_terminal_escapes(output));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("FATAL") || line.starts_with("ERROR")) return line;
  }
  return {};
}

class CoreAgreement : public ::testing::Test {
 protected:
  // The first error line of `core` on `config`; a run still going after three seconds has started
  // and is stopped.
  std::string first_error(const std::string& core, const std::string& command, const json& config) {
    const fs::path path = dir_.path() / "config.json";
    EXPECT_TRUE(write_file(path, config.dump()).ok());
    CommandRequest request{core, {command, "-c", path.string()}, std::nullopt, 3s};
    auto output = system_command_runner().run(request);
    EXPECT_TRUE(output.ok()) << output.error();
    return output.ok() ? first_error_line(output.value().stderr_text) : std::string();
  }

  TempDir dir_;
};

TEST_F(CoreAgreement, TheStandInFailsWhereAndHowSingBoxFails) {
  struct Case {
    const char* name;
    const char* path;  // where the value is added to the base configuration (a JSON pointer)
    json value;
  };
  const Case cases[] = {
      {"the base", "/log/level", "warn"},
      {"final naming nothing", "/route/final", "nope"},
      {"rule outbound naming nothing", "/route/rules/0/outbound", "nope"},
      {"detour naming nothing", "/outbounds/0/detour", "nope"},
      {"circular detour", "/outbounds/-",
       json{{"type", "socks"},
            {"tag", "loop"},
            {"server", "127.0.0.1"},
            {"server_port", 1},
            {"detour", "loop"}}},
      {"duplicate outbound tag", "/outbounds/1/tag", "proxy"},
      {"duplicate inbound tag", "/inbounds",
       json::parse(R"([{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 1},
                       {"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 2}])")},
      {"DNS final naming nothing", "/dns/final", "nope"},
      {"DNS detour naming nothing", "/dns/servers/1/detour", "nope"},
      {"DNS resolver naming nothing", "/dns/servers/1/domain_resolver", "nope"},
      {"DNS rule without a server", "/dns/rules", json::parse(R"([{"domain": ["a.test"]}])")},
      {"DNS rule of an unknown mode", "/dns/rules",
       json::parse(
           R"([{"type": "logical", "mode": "xor", "rules": [{"domain": ["a.test"]}], "server": "local-dns"}])")},
      {"route rule without conditions", "/route/rules/0",
       json::parse(R"({"type": "logical", "mode": "and", "rules": [], "outbound": "direct"})")},
      {"route rule set naming nothing", "/route/rules/0/rule_set", "nope"},
      {"DNS rule set naming nothing", "/dns/rules",
       json::parse(R"([{"rule_set": "nope", "server": "local-dns"}])")},
      {"duplicate rule set", "/route/rule_set",
       json::parse(R"([{"type": "remote", "tag": "x", "url": "https://127.0.0.1/x.srs"},
                       {"type": "remote", "tag": "x", "url": "https://127.0.0.1/x.srs"}])")},
      {"default resolver naming nothing", "/route/default_domain_resolver", "nope"},
      {"outbound resolver naming nothing", "/outbounds/1/domain_resolver", "nope"},
      {"resolver of an outbound at an address", "/outbounds/0/domain_resolver", "nope"},
  };
  for (const auto& c : cases) {
    const json config =
        base_config().patch(json::array({{{"op", "add"}, {"path", c.path}, {"value", c.value}}}));
    const std::string real = first_error(MIVRA_REAL_SING_BOX, "check", config);
    EXPECT_EQ(first_error(fake_sing_box_path(), "check", config), real) << c.name;
    if (real.empty()) {
      EXPECT_EQ(first_error(fake_sing_box_path(), "run", config),
                first_error(MIVRA_REAL_SING_BOX, "run", config))
          << c.name;
    }
  }
}

// One plain-HTTP proxy request: its path, HTTP version and whether it asks with
// "Proxy-Connection: keep-alive".
struct ProxyExchange {
  std::string path;
  std::string version;
  bool asks_to_keep;
};

// What a client sees of plain-HTTP proxy requests through `core`'s mixed inbound, one client
// connection per entry of `connections`: per request its answer's status line, Connection header
// and body, per connection whether it ended after its last answer, and how many requests the server
// got.
std::vector<std::string> plain_http_transcript(
    const std::string& core, const fs::path& dir,
    const std::vector<std::vector<ProxyExchange>>& connections) {
  std::vector<std::string> transcript;
  LoopbackHttpServer web([](const ReceivedRequest& request) {
    return ScriptedResponse::text(200, "answer to " + request.target);
  });
  const std::uint16_t port = wire::local_port(wire::listen_loopback(0).value().get());
  json config = json::parse(R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1"}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"final": "direct"}
  })");
  config["inbounds"][0]["listen_port"] = port;
  const fs::path path = dir / "proxy.json";
  EXPECT_TRUE(write_file(path, config.dump()).ok());
  LaunchOptions launch;
  launch.program = core;
  launch.args = {"run", "-c", path.string()};
  launch.die_with_parent = true;
  auto child = spawn(launch);
  if (!child.ok()) return {"spawn failed: " + child.error()};
  const auto deadline = wire::deadline_in(10s);
  while (!wire::connect_tcp("127.0.0.1", port, 100ms).ok() && wire::Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string authority = "127.0.0.1:" + std::to_string(web.port());
  for (const auto& exchanges : connections) {
    auto conn = wire::connect_tcp("127.0.0.1", port, 2s);
    if (!conn.ok()) {
      transcript.push_back("connect failed: " + conn.error());
      continue;
    }
    const int fd = conn.value().get();
    for (const ProxyExchange& exchange : exchanges) {
      const std::string request =
          "GET http://" + authority + exchange.path + " " + exchange.version +
          "\r\nHost: " + authority + "\r\n" +
          (exchange.asks_to_keep ? "Proxy-Connection: keep-alive\r\n" : "") + "\r\n";
      if (!wire::write_all(fd, request, wire::deadline_in(5s)).ok()) {
        transcript.push_back(exchange.path + ": write failed");
        break;
      }
      auto head = wire::read_http_head(fd, wire::deadline_in(5s));
      if (!head.ok()) {
        transcript.push_back(exchange.path + ": " + head.error());
        break;
      }
      const std::string& text = head.value();
      const std::string status = text.substr(0, text.find("\r\n"));
      std::string connection = "(none)";
      for (std::size_t at = text.find("\r\n"); at + 2 < text.size();
           at = text.find("\r\n", at + 2)) {
        const std::string line = text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
        if (ascii_lower(line).starts_with("connection:")) connection = line;
      }
      std::string body(("answer to " + exchange.path).size(), '\0');
      if (!wire::read_exact(fd, body.data(), body.size(), wire::deadline_in(5s)).ok())
        body = "(short body)";
      transcript.push_back(exchange.path + ": " + status + " | " + connection + " | " + body);
    }
    char byte = 0;
    const bool ended =
        !wire::wait_readable(fd, wire::deadline_in(1s)) || ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    transcript.push_back(ended ? "connection ended" : "connection kept");
  }
  child.value().terminate(2s);
  transcript.push_back("requests: " + std::to_string(web.requests().size()));
  return transcript;
}

// Real sing-box keeps a plain-HTTP proxy connection for the next request only when the client asks
// over HTTP/1.1; the stand-in must do the same, or clients that keep their connection see another
// proxy than the one they will meet.
TEST_F(CoreAgreement, TheStandInKeepsAPlainHttpProxyConnectionWhereSingBoxKeepsIt) {
  const std::vector<std::vector<ProxyExchange>> connections = {
      {{"/first", "HTTP/1.1", true}, {"/second", "HTTP/1.1", true}, {"/third", "HTTP/1.1", false}},
      {{"/old-client", "HTTP/1.0", true}},
  };
  const auto real = plain_http_transcript(MIVRA_REAL_SING_BOX, dir_.path(), connections);
  EXPECT_EQ(plain_http_transcript(fake_sing_box_path(), dir_.path(), connections), real);
  EXPECT_EQ(real.size(), 7u) << ::testing::PrintToString(real);
}

}  // namespace
}  // namespace mivra::testing
