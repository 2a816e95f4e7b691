#include "engine/tun_helper_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "engine/testing/tunnel_mode_test_support.h"
#include "platform/linux/admin_shell.h"
#include "platform/platform_command_runner.h"
#include "platform/tools.h"
#include "testing/fake_app_context.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"
#include "testing/running_platform.h"
#include "platform/system_texts.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::ScriptedCommandRunner;
using testing::TempDir;

// Texts a shell would otherwise expand, split or end early.
const std::vector<std::string> kAwkwardTexts = {
    "",
    "plain",
    "o'brien",
    "''",
    "'\\''",
    "$HOME $(id) `id`",
    "back\\slash\\",
    "\"double\"",
    "line\nbreak\n",
    "* ? [a]",
    "tab\there;&|",
    "!x #y ~z",
    "/Users/o'brien/Library/Application Support/com.tremvik.qira.accelerator",
};

// What /bin/sh makes of the quoted text.
std::string through_sh(const std::string& quoted) {
  auto out = system_command_runner().run({"/bin/sh", {"-c", "printf '%s' " + quoted}, {}, {}});
  EXPECT_TRUE(out.ok() && out.value().status.success());
  return out.ok() ? out.value().stdout_text : "";
}

TEST(ShellSingleQuote, RoundTripsThroughARealShell) {
  for (const std::string& text : kAwkwardTexts) {
    EXPECT_EQ(through_sh(shell_single_quote(text)), text) << text;
  }
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  // Invalid UTF-8 is replaced before quoting.
  EXPECT_EQ(shell_single_quote("a\xFF"), "'a\xEF\xBF\xBD'");
}

TEST(AdministratorShellScript, DecodesBackToTheCommandLine) {
  EXPECT_EQ(administrator_shell_script(R"(echo "a\b")"),
            R"(do shell script "echo \"a\\b\"" with administrator privileges)");
  for (const std::string& text : kAwkwardTexts) {
    const std::string command = "/bin/echo " + shell_single_quote(text) + " \"$x\" \\\\";
    EXPECT_EQ(platform::decode_administrator_script(administrator_shell_script(command)), command);
  }
}

std::string expected_install_command(const std::string& q_data, const std::string& q_stage_prefix,
                                     const std::string& sing_box_sha,
                                     const std::string& helper_sha) {
  const std::string g(platform::kRootGroup);
  const std::string sha(platform::kSha256StdinCommand);
  const std::string install = "/Library/Application Support/MIVRA";
  auto q = [](const std::string& s) { return shell_single_quote(s); };
  auto stage = [&](const std::string& name) { return q_stage_prefix + name + "'"; };
  return "/bin/rm -f " + q_data + " && /bin/mkdir -p '" + install + "/runtime' && " +
         std::string(platform::kChownPath) + " root:" + g + " '/Library/Application Support' '" +
         install + "' '" + install + "/runtime' && " + "/bin/chmod 0755 '" + install +
         "' && /bin/chmod 0700 '" + install + "/runtime' && " + "/usr/bin/install -o root -g " + g +
         " -m 0700 " + stage("sing-box") + " '" + install + "/sing-box' && " + "test \"$(" + sha +
         " < '" + install + "/sing-box')\" = " + q(sing_box_sha + "  -") + " && /bin/chmod 0755 '" +
         install + "/sing-box'" + " && /usr/bin/install -o root -g " + g + " -m 0600 " +
         stage("sing-box.sha256") + " '" + install + "/sing-box.sha256' && " +
         "/usr/bin/install -o root -g " + g + " -m 0600 " + stage("owner-uid") + " '" + install +
         "/owner-uid' && /usr/bin/install -o root -g " + g + " -m 0700 " +
         stage("mivra-tun-helper") + " '" + install + "/mivra-tun-helper' && test \"$(" + sha +
         " < '" + install + "/mivra-tun-helper')\" = " + q(helper_sha + "  -") +
         " && /bin/chmod 4755 '" + install + "/mivra-tun-helper'";
}

TEST(TunHelperInstallCommand, QuotesEveryPathAndSurvivesTheAppleScriptEscaping) {
  const std::string data = "/Users/o'brien/Library/Application Support/app \"x\"";
  const std::string sing_box_sha(64, 'a');
  const std::string helper_sha(64, 'b');
  const std::string command = tun_helper_install_command(
      HelperInstallPlan{data, fs::path(kTunHelperInstallDir), sing_box_sha, helper_sha});
  EXPECT_EQ(command,
            expected_install_command(
                "'/Users/o'\\''brien/Library/Application Support/app \"x\"/sing-box-tun'",
                "'/Users/o'\\''brien/Library/Application Support/app \"x\"/tun-helper-stage/",
                sing_box_sha, helper_sha));
  EXPECT_EQ(platform::decode_administrator_script(administrator_shell_script(command)), command);
}

// The shipped resources and a scripted machine for set_tunnel_mode.
class SetTunnelModeTest : public ::testing::Test {
 protected:
  SetTunnelModeTest() {
    fs::create_directories(data());
    fs::create_directories(resources() / "sing-box");
    EXPECT_TRUE(
        write_file(resources() / "sing-box" / "sing-box", std::string(4096, 'c'), 0755).ok());
    EXPECT_TRUE(
        write_file(resources() / "sing-box" / "mivra-tun-helper", helper_.script(), 0755).ok());
  }

  fs::path resources() const { return root_.path() / "resources"; }
  fs::path data() const { return root_.path() / "data"; }
  fs::path stage() const { return data() / "tun-helper-stage"; }
  fs::path preference() const { return data() / "tunnel-mode.json"; }
  fs::path install_dir() const { return root_.path() / "Application Support" / "MIVRA"; }

  Result<TunnelModeState> set(std::string_view mode) {
    return set_tunnel_mode(
        app_, mode, lock_, [this] { return active_mode_; }, site_);
  }

  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& call : runner_.calls()) out.push_back(call.program.string());
    return out;
  }

  TempDir root_;
  FakeAppContext app_{data(), resources()};
  OperationLock lock_;
  std::optional<TunnelMode> active_mode_;
  FakeHelper helper_{install_dir(), 0};
  std::string uid_output_ = "501\n";
  int prompt_exit_ = 1;
  std::string prompt_stderr_;
  ScriptedCommandRunner runner_{[this](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.program == "/usr/bin/id") return ScriptedCommandRunner::exited(0, uid_output_);
    if (r.program == "/usr/bin/osascript") {
      return ScriptedCommandRunner::exited(prompt_exit_, {}, prompt_stderr_);
    }
    return system_command_runner().run(r);  // the helper's --verify
  }};
  TunHelperSite site_{install_dir(), runner_};
};

TEST_F(SetTunnelModeTest, UnknownModesAreRefusedBeforeTheLock) {
  const auto held = lock_.lock();
  for (const std::string mode : {"TUN", "", "auto"}) {
    auto answer = std::async(std::launch::async, [&] { return set(mode); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << mode;
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "不支持的连接模式。");
  }
  EXPECT_FALSE(fs::exists(preference()));
  EXPECT_TRUE(runner_.calls().empty());
}

// pkexec's own words for why it ran nothing follow the text, on one line, so the user learns
// the cause (no polkit agent, no system bus) rather than only that it failed.
TEST_F(SetTunnelModeTest, APromptThatRanNothingNamesItsReason) {
  const std::string text = "未完成 macOS 管理员授权，继续使用免授权系统代理模式。";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Error executing command as another user: No authentication agent found.\n",
       " Error executing command as another user: No authentication agent found."},
      {"Error getting authority: Error initializing authority: Could not connect: No such file or "
       "directory\n",
       " Error getting authority: Error initializing authority: Could not connect: No such file or "
       "directory"},
      {"Error executing command as another user: Not authorized\n\nThis incident has been "
       "reported.\n",
       " Error executing command as another user: Not authorized  This incident has been "
       "reported."},
      {" \n", ""},
  };
  prompt_exit_ = 127;
  for (const auto& [stderr_text, reason] : cases) {
    prompt_stderr_ = stderr_text;
    auto result = set("tun");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), text + reason);
  }
  EXPECT_FALSE(fs::exists(preference()));
}

TEST_F(SetTunnelModeTest, ProxyIsWrittenWithoutAPrompt) {
  active_mode_ = TunnelMode::kTun;
  auto result = set("proxy");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(preference()).value(), R"({"mode":"proxy"})");
  EXPECT_EQ(to_json(result.value(), TunnelModeCommand::kSet).dump(),
            R"({"activeMode":"tun","ok":true,"platform":")" +
                mivra::testing::running_platform_name() +
                R"(","preferredMode":"proxy","tunHelperInstalled":false})");
  for (const auto& program : programs()) EXPECT_NE(program, "/usr/bin/osascript");
}

TEST_F(SetTunnelModeTest, CancelledPromptKeepsThePreferenceAndRemovesTheStage) {
  ASSERT_TRUE(write_file(preference(), R"({"mode":"proxy"})").ok());
  ASSERT_TRUE(write_file(data() / "sing-box-tun", "old").ok());
  auto result = set("tun");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "未完成 macOS 管理员授权，继续使用免授权系统代理模式。");
  EXPECT_EQ(read_file(preference()).value(), R"({"mode":"proxy"})");
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_FALSE(fs::exists(data() / "sing-box-tun"));
  EXPECT_EQ(programs(), (std::vector<std::string>{"/usr/bin/id", "/usr/bin/osascript"}));

  // The prompt carries the one command line for this installation.
  const auto calls = runner_.calls();
  ASSERT_EQ(calls[1].args.size(), 2u);
  EXPECT_EQ(calls[1].args[0], "-e");
  const auto command = platform::decode_administrator_script(calls[1].args[1]);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command,
            tun_helper_install_command(HelperInstallPlan{
                data(), install_dir(),
                compute_file_sha256_hex(resources() / "sing-box" / "sing-box").value(),
                compute_file_sha256_hex(resources() / "sing-box" / "mivra-tun-helper").value()}));
}

TEST_F(SetTunnelModeTest, UserIdProblemsStopBeforeStaging) {
  struct Case {
    std::string output;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"0\n", "请以普通桌面用户身份运行客户端并授权 TUN 助手。"},
                                         {"+0", "请以普通桌面用户身份运行客户端并授权 TUN 助手。"},
                                         {"abc\n", "解析当前 macOS 用户 UID 失败。"},
                                         {"4294967296\n", "解析当前 macOS 用户 UID 失败。"},
                                         {"", "解析当前 macOS 用户 UID 失败。"}}) {
    uid_output_ = c.output;
    auto result = set("tun");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error) << c.output;
    EXPECT_FALSE(fs::exists(stage()));
  }
  runner_.set_handler([](const CommandRequest&) -> Result<CommandOutput> {
    return Error{"No such file or directory (os error 2)"};
  });
  auto result = set("tun");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            std::string(platform::kUserIdFailure) + "No such file or directory (os error 2)");
}

TEST_F(SetTunnelModeTest, MissingShippedFilesAreNamed) {
  fs::remove(resources() / "sing-box" / "mivra-tun-helper");
  auto result = set("tun");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "找不到内置 macOS TUN 授权助手组件，请重新安装官方安装包。");
  fs::remove(resources() / "sing-box" / "sing-box");
  result = set("tun");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "找不到内置 sing-box 核心文件，请重新安装官方安装包。");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SetTunnelModeTest, PromptThatCannotStartRemovesTheStage) {
  runner_.set_handler([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.program == "/usr/bin/id") return ScriptedCommandRunner::exited(0, "501\n");
    if (r.program == "/usr/bin/osascript") return Error{"Permission denied (os error 13)"};
    return ScriptedCommandRunner::exited(1);
  });
  auto result = set("tun");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            std::string(platform::kAdministratorPromptFailure) + "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(stage()));
}

// The administrator command really run (as root, into a temporary installation directory).
class SetTunnelModeInstallTest : public SetTunnelModeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("needs root");
  }

  // The osascript call is served by the platform's administrator shell, after `before_prompt`
  // (the user's time at the prompt) has run.
  void serve_prompt(std::function<void()> before_prompt = [] {}) {
    runner_.set_handler([this, before_prompt](const CommandRequest& r) -> Result<CommandOutput> {
      if (r.program == "/usr/bin/id") return ScriptedCommandRunner::exited(0, "501\n");
      if (r.program == "/usr/bin/osascript") before_prompt();
      return platform_.run(r);
    });
  }

  mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  platform::PlatformCommandRunner platform_{system_command_runner(),
                                            platform::StandInOptions{"/usr/bin/gsettings", true}};
};

TEST_F(SetTunnelModeInstallTest, InstallsTheHelperOwnedByRoot) {
  serve_prompt();
  auto result = set("tun");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(to_json(result.value(), TunnelModeCommand::kSet).dump(),
            R"({"activeMode":null,"ok":true,"platform":")" +
                mivra::testing::running_platform_name() +
                R"(","preferredMode":"tun","tunHelperInstalled":true})");
  EXPECT_EQ(read_file(preference()).value(), R"({"mode":"tun"})");
  EXPECT_FALSE(fs::exists(stage()));

  EXPECT_EQ(mode_of(install_dir()), 0755u);
  EXPECT_EQ(mode_of(install_dir() / "runtime"), 0700u);
  EXPECT_EQ(mode_of(install_dir() / "sing-box"), 0755u);
  EXPECT_EQ(mode_of(install_dir() / "sing-box.sha256"), 0600u);
  EXPECT_EQ(mode_of(install_dir() / "owner-uid"), 0600u);
  EXPECT_EQ(mode_of(helper_.path()), 04755u);
  EXPECT_EQ(read_file(install_dir() / "owner-uid").value(), "501\n");
  EXPECT_EQ(read_file(install_dir() / "sing-box.sha256").value(),
            compute_file_sha256_hex(resources() / "sing-box" / "sing-box").value() + "\n");
  // Once, after the prompt: the answer's preferred mode and installed flag find the installation
  // unchanged since.
  EXPECT_EQ(helper_.verify_runs(), 1);

  // Choosing "tun" again with a ready helper asks nothing.
  const auto calls_before = runner_.calls().size();
  ASSERT_TRUE(set("tun").ok());
  for (std::size_t i = calls_before; i < runner_.calls().size(); ++i) {
    EXPECT_EQ(runner_.calls()[i].program, helper_.path());
  }
}

TEST_F(SetTunnelModeInstallTest, ExecutablesSwappedDuringThePromptAreNeverInstalled) {
  for (const std::string name : {"mivra-tun-helper", "sing-box"}) {
    serve_prompt([this, name] {
      ASSERT_TRUE(write_file(stage() / name, "#!/bin/sh\nexit 0\n# swapped\n", 0755).ok());
    });
    auto result = set("tun");
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), "未完成 macOS 管理员授权，继续使用免授权系统代理模式。");
    EXPECT_FALSE(fs::exists(preference()));
    if (fs::exists(helper_.path())) {
      EXPECT_EQ(mode_of(helper_.path()) & 04000, 0u) << name;
    }
    fs::remove_all(install_dir());
  }
}

TEST_F(SetTunnelModeInstallTest, StagedLinksToPrivateFilesAreNeverPublished) {
  const fs::path secret = root_.path() / "secret";
  ASSERT_TRUE(write_file(secret, "root only\n", 0600).ok());
  for (const std::string name : {"mivra-tun-helper", "sing-box"}) {
    serve_prompt([this, name, secret] {
      fs::remove(stage() / name);
      fs::create_symlink(secret, stage() / name);
    });
    auto result = set("tun");
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), "未完成 macOS 管理员授权，继续使用免授权系统代理模式。");
    const fs::path copy = install_dir() / name;
    if (fs::exists(copy)) {
      EXPECT_EQ(mode_of(copy) & 0077, 0u) << name;
    }
    fs::remove_all(install_dir());
  }
}

}  // namespace
}  // namespace mivra
