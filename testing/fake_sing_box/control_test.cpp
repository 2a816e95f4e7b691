#include "testing/fake_sing_box/control.h"

#include <gtest/gtest.h>

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

TEST(Control, ReadsEveryOption) {
  auto control = parse_control(json::parse(R"({
    "check": {"code": 3, "stderr": "bad\n"},
    "run": {"listen_delay_ms": 250, "never_listen": true, "ignore_sigterm": true, "tun": "start",
            "exit": {"after_ms": 40, "signal": 9}},
    "hosts": {"node-a.test": "127.0.0.1"},
    "speak_as": {"vless": "socks"},
    "log": {"stream": "stdout", "color": false},
    "record_dir": "/tmp/records",
    "process_name": "curl"
  })"));
  ASSERT_TRUE(control.ok()) << control.error();
  const Control& c = control.value();
  ASSERT_TRUE(c.check_failure);
  EXPECT_EQ(c.check_failure->code, 3);
  EXPECT_EQ(c.check_failure->stderr_text, "bad\n");
  EXPECT_EQ(c.listen_delay_ms, 250);
  EXPECT_TRUE(c.never_listen && c.ignore_sigterm && c.tun_starts && c.log_to_stdout);
  EXPECT_FALSE(c.log_color);
  ASSERT_TRUE(c.run_exit);
  EXPECT_EQ(c.run_exit->after_ms, 40);
  EXPECT_EQ(c.run_exit->signal, 9);
  EXPECT_EQ(c.run_exit->code, 1);
  EXPECT_EQ(c.hosts.at("node-a.test"), "127.0.0.1");
  EXPECT_EQ(c.speak_as.at("vless"), "socks");
  EXPECT_EQ(c.record_dir, "/tmp/records");
  EXPECT_EQ(c.process_name, "curl");

  auto defaults = parse_control(json::object());
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults.value().check_failure || defaults.value().run_exit || defaults.value().record_dir);
  EXPECT_FALSE(defaults.value().tun_starts);
  EXPECT_TRUE(defaults.value().log_color);
}

TEST(Control, RefusesMistypedOptions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "control file: not a JSON object"},
      {R"({"check": 1})", "control file: an exit must be an object"},
      {R"({"check": {"code": "1"}})", "control file: bad value for \"code\""},
      {R"({"run": {"never_listen": 1}})", "control file: bad value for \"never_listen\""},
      {R"({"run": {"tun": "maybe"}})", "control file: \"tun\" must be \"fail\" or \"start\""},
      {R"({"hosts": {"a.test": 1}})", "control file: bad value for \"hosts\""},
      {R"({"speak_as": {"vless": "vmess"}})", "control file: speak_as \"vless\" must be socks, http or direct"},
      {R"({"log": 5})", "control file: \"log\" must be an object"},
      {R"({"log": {"stream": "file"}})", "control file: log stream must be stderr or stdout"},
  };
  for (const auto& [text, error] : cases) {
    auto control = parse_control(json::parse(text));
    ASSERT_FALSE(control.ok()) << text;
    EXPECT_EQ(control.error(), error) << text;
  }
}

}  // namespace
}  // namespace mivra::testing::fake_sing_box
