#include "platform/linux/admin_shell.h"

#include <gtest/gtest.h>

#include "testing/scripted_command_runner.h"

namespace mivra::platform {
namespace {

namespace fs = std::filesystem;
using mivra::testing::ScriptedCommandRunner;

struct DecodeCase {
  std::string script;
  std::optional<std::string> command;
};

TEST(DecodeAdministratorScript, UndoesTheStringEscapesAndRefusesOtherScripts) {
  const std::vector<DecodeCase> cases = {
      {R"(do shell script "/bin/rm -f '/a b' && echo \"x\"" with administrator privileges)",
       R"(/bin/rm -f '/a b' && echo "x")"},
      {R"(do shell script "a\\b\\\"c" with administrator privileges)", R"(a\b\"c)"},
      {R"(do shell script "" with administrator privileges)", ""},
      {R"(do shell script "echo" with administrator privilege)", std::nullopt},
      {R"(do shell script "echo")", std::nullopt},
      {R"(display dialog "x")", std::nullopt},
      {R"(do shell script "a"b" with administrator privileges)", std::nullopt},
      {R"(do shell script "a\nb" with administrator privileges)", std::nullopt},
      {R"(do shell script "a\" with administrator privileges)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_administrator_script(c.script), c.command) << c.script;
  }
}

TEST(AdminShell, RunsTheCommandThroughShOrPkexec) {
  ScriptedCommandRunner runner([](const CommandRequest&) -> Result<CommandOutput> {
    return ScriptedCommandRunner::exited(0);
  });
  const std::vector<std::string> args = {
      "-e", R"(do shell script "echo \"hi\"" with administrator privileges)"};

  // Any executable stands in for pkexec: the runner is scripted.
  const fs::path pkexec = "/bin/true";
  ASSERT_TRUE(AdminShell(runner, /*already_root=*/true, "/nonexistent/pkexec").run(args).ok());
  ASSERT_TRUE(AdminShell(runner, /*already_root=*/false, pkexec).run(args).ok());

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "/bin/sh");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-c", R"(echo "hi")"}));
  EXPECT_EQ(calls[1].program, pkexec);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/bin/sh", "-c", R"(echo "hi")"}));
}

TEST(AdminShell, WithoutPkexecNamesWhatIsMissing) {
  ScriptedCommandRunner runner;
  const std::vector<std::string> args = {"-e",
                                         R"(do shell script "true" with administrator privileges)"};
  auto out = AdminShell(runner, /*already_root=*/false, "/nonexistent/pkexec").run(args);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(),
            "找不到 polkit 的授权程序 /nonexistent/pkexec，请先安装软件包 pkexec（sudo apt install "
            "pkexec）。");
  EXPECT_TRUE(runner.calls().empty());
}

TEST(AdminShell, RefusesOtherInvocationsWithoutRunningAnything) {
  ScriptedCommandRunner runner;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-e"}, {"-e", "display dialog \"x\""}, {"-l", "JavaScript", "-e", "1"}}) {
    auto out = AdminShell(runner, true).run(args);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().status.code, 1);
  }
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace mivra::platform
