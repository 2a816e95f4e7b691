// The stand-in against real sing-box on the same configurations: the first error line each
// writes (colours removed) must be the same, for `check` and, where the check passes, for `run`.
// Real sing-box is the oracle.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "testing/fake_sing_box/fake_sing_box.h"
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

}  // namespace
}  // namespace mivra::testing
