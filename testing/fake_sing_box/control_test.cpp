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
  EXPECT_FALSE(defaults.value().check_failure || defaults.value().run_exit ||
               defaults.value().record_dir);
  EXPECT_FALSE(defaults.value().tun_starts);
  EXPECT_TRUE(defaults.value().log_color);
}

TEST(Control, ThePerRunOutcomeStandsInForRun) {
  auto control = parse_control(json::parse(R"({
    "check": {"code": 1, "when_config_contains": "marker"},
    "run": {"listen_delay_ms": 30, "tun": "start"},
    "runs": [null, {"exit": {"after_ms": 0, "code": 4}}],
    "log": {"other_hosts": ["b.test"]}
  })"));
  ASSERT_TRUE(control.ok()) << control.error();
  EXPECT_EQ(control.value().check_failure_marker, "marker");
  EXPECT_EQ(control.value().log_other_hosts, std::vector<std::string>{"b.test"});
  for (std::size_t n : {0u, 2u}) {
    auto as_run = control_for_run(control.value(), n);
    ASSERT_TRUE(as_run.ok());
    EXPECT_EQ(as_run.value().listen_delay_ms, 30) << n;
    EXPECT_FALSE(as_run.value().run_exit) << n;
  }
  auto second = control_for_run(control.value(), 1);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value().run_exit);
  EXPECT_EQ(second.value().run_exit->code, 4);
  // What the entry leaves out has its default, not the value of "run".
  EXPECT_EQ(second.value().listen_delay_ms, 0);
  EXPECT_FALSE(second.value().tun_starts);
}

TEST(Control, RefusesMistypedOptions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "control file: not a JSON object"},
      {R"({"check": 1})", "control file: an exit must be an object"},
      {R"({"check": {"code": "1"}})", "control file: bad value for \"code\""},
      {R"({"run": {"never_listen": 1}})", "control file: bad value for \"never_listen\""},
      {R"({"run": {"tun": "maybe"}})", "control file: \"tun\" must be \"fail\" or \"start\""},
      {R"({"hosts": {"a.test": 1}})", "control file: bad value for \"hosts\""},
      {R"({"speak_as": {"vless": "vmess"}})",
       "control file: speak_as \"vless\" must be socks, http or direct"},
      {R"({"log": 5})", "control file: \"log\" must be an object"},
      {R"({"runs": {}})", "control file: \"runs\" must be an array"},
      {R"({"runs": [{"tun": 1}]})", "control file: bad value for \"tun\""},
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
