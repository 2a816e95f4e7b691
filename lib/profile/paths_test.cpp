#include "profile/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"
#include "platform/system_texts.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::TempDir;

fs::path executable_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A file placed beside the test executable (or in "../Resources" beside it) for one test.
class PlacedFile {
 public:
  PlacedFile(fs::path path, std::string_view bytes) : path_(std::move(path)) {
    fs::create_directories(path_.parent_path());
    EXPECT_TRUE(write_file(path_, bytes).ok());
  }
  ~PlacedFile() { remove_file_quietly(path_); }

 private:
  fs::path path_;
};

TEST(Paths, AppDataIsCreatedWithParents) {
  TempDir tmp;
  FakeAppContext app(tmp.path() / "a" / "b", tmp.path());
  const auto dir = app_data(app);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(fs::is_directory(dir.value()));
  ASSERT_TRUE(write_file(tmp.path() / "file", "").ok());
  FakeAppContext blocked(tmp.path() / "file" / "sub", tmp.path());
  EXPECT_EQ(app_data(blocked).error(), "Not a directory (os error 20)");
}

TEST(Paths, ResourceLookupOrder) {
  TempDir tmp;
  FakeAppContext app(tmp.path(), tmp.path() / "res");
  const std::string name = "paths-test-" + std::to_string(::getpid()) + ".txt";

  EXPECT_EQ(resource_file(app, name).error(), "找不到资源文件：" + name);
  EXPECT_EQ(resource_file_from_opt(nullptr, name).error(), "找不到资源文件：" + name);

  PlacedFile in_resources(executable_dir() / "../Resources" / name, "bundle");
  EXPECT_EQ(fs::canonical(resource_file_from_opt(nullptr, name).value()),
            fs::canonical(executable_dir() / "../Resources" / name));
  {
    // Next to the executable wins over "../Resources", also when the shell's directory lacks it.
    PlacedFile beside(executable_dir() / name, "beside");
    EXPECT_EQ(resource_file_from_opt(&app, name).value(), executable_dir() / name);
    PlacedFile in_shell(tmp.path() / "res" / name, "shell");
    EXPECT_EQ(resource_file_from_opt(&app, name).value(), tmp.path() / "res" / name);
  }
}

TEST(Paths, SecureRuntimeDirIsPrivate) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "x" / "y";
  auto made = secure_runtime_dir(dir);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder open to others is closed.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(secure_runtime_dir(dir).ok());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder that cannot be made private is reported with its path and the reason.
TEST(Paths, SecureRuntimeDirReportsAFolderItCannotMakePrivate) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp.path() / "file", "").ok());
  const fs::path under_a_file = tmp.path() / "file" / "data";
  auto refused = secure_runtime_dir(under_a_file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::string(kDataDirNotPrivate) + under_a_file.string() + "（" +
                                 os_error_text(ENOTDIR) + "）");

  if (::geteuid() != 0) return;  // only root can give a folder away
  const fs::path foreign = tmp.path() / "foreign";
  ASSERT_TRUE(make_private_dir(foreign).ok());
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto theirs = secure_runtime_dir(foreign);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(),
            std::string(kDataDirNotPrivate) + foreign.string() + "（目录属于其他用户）");
}

TEST(Paths, ApiBaseFallsBackToTheBuiltInServerOnly) {
  const std::string built_in(kDefaultApiBase);
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
  struct Case {
    std::optional<std::string> app_config;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"apiBaseUrl":"https://a.example/api///"})", "https://a.example/api"},
      {R"({"apiBaseUrl":"http://127.0.0.1:4310/"})", "http://127.0.0.1:4310"},
      {R"({"apiBaseUrl":""})", ""},
      {R"({"apiBaseUrl":"///"})", ""},
      {R"({"apiBaseUrl":42})", built_in},
      {R"({"other":1})", built_in},
      {"not json", built_in},
      {R"(["https://a.example"])", built_in},
      {std::nullopt, built_in},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_base_from_app_config(c.app_config), c.expected) << c.app_config.value_or("-");
  }
}

TEST(Paths, ApiBaseReadsTheShippedFile) {
  TempDir tmp;
  FakeAppContext app(tmp.path(), tmp.path());
  EXPECT_EQ(api_base_from_opt(&app), kDefaultApiBase);
  ASSERT_TRUE(write_file(tmp.path() / "app-config.json", "{\"apiBaseUrl\":\"\xff\"}").ok());
  EXPECT_EQ(api_base_from_opt(&app), kDefaultApiBase);
  ASSERT_TRUE(
      write_file(tmp.path() / "app-config.json", R"({"apiBaseUrl":"http://127.0.0.1:4310/"})")
          .ok());
  EXPECT_EQ(api_base_from_opt(&app), "http://127.0.0.1:4310");
}

TEST(Paths, StdioScriptFallsBackToTheSourceTree) {
  TempDir tmp;
  FakeAppContext app(tmp.path(), tmp.path());
  EXPECT_EQ(stdio_script_path_string(&app),
            (fs::path(MIVRA_SOURCE_RESOURCES_DIR) / "scripts/mivra-mcp-stdio.mjs").string());
  PlacedFile shipped(tmp.path() / "scripts/mivra-mcp-stdio.mjs", "");
  EXPECT_EQ(stdio_script_path_string(&app), (tmp.path() / "scripts/mivra-mcp-stdio.mjs").string());
}

TEST(Paths, LaunchAgentPlistUnderHome) {
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(launch_agent_plist_path().value(),
            "relative/home/Library/LaunchAgents/com.tremvik.qira.accelerator.plist");
  ::unsetenv("HOME");
  EXPECT_EQ(launch_agent_plist_path().error(), std::string(platform::kHomeDirFailure));
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(Paths, AutostartEntryUnderTheXdgConfigDirectory) {
  struct Case {
    const char* home;
    const char* config_home;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u", nullptr, "/home/u/.config/autostart/com.tremvik.qira.accelerator.desktop"},
      {"/home/u", "/cfg", "/cfg/autostart/com.tremvik.qira.accelerator.desktop"},
      {"/home/u", "relative", "/home/u/.config/autostart/com.tremvik.qira.accelerator.desktop"},
      {nullptr, "/cfg", "/cfg/autostart/com.tremvik.qira.accelerator.desktop"},
      {nullptr, nullptr, std::string(platform::kHomeDirFailure)},
  };
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  auto set_or_unset = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set_or_unset("HOME", c.home);
    set_or_unset("XDG_CONFIG_HOME", c.config_home);
    const auto path = xdg_autostart_entry_path();
    EXPECT_EQ(path.ok() ? path.value().string() : path.error(), c.expected);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Paths, TailLogKeepsTheLastEightLines) {
  TempDir tmp;
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"1\n2\n3\n", "1\n2\n3"},
      {"a\r\nb\n", "a\nb"},
      {"no newline", "no newline"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "3\n4\n5\n6\n7\n8\n9\n10"},
      {"x\n\n\n", "x\n\n"},
      {"ok\n\xff\n", ""},
      {"", ""},
      {"\n", ""},
      {"\x1b[36mINFO\x1b[0m[0000] a\n\x1b[31mFATAL\x1b[0m[0001] [\x1b[38;5;40m239\x1b[0m 5ms] b\n",
       "INFO[0000] a\nFATAL[0001] [239 5ms] b"},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / "sing-box.log";
    ASSERT_TRUE(write_file(file, c.bytes).ok());
    EXPECT_EQ(tail_log(file), c.expected) << c.bytes;
  }
  EXPECT_EQ(tail_log(tmp.path() / "missing.log"), "");
}

// A stand-in core: a shell script that writes `stderr_bytes` and exits with `code`.
fs::path fake_core(const fs::path& dir, const std::string& stderr_bytes, int code) {
  const fs::path payload = dir / "stderr.bin";
  EXPECT_TRUE(write_file(payload, stderr_bytes).ok());
  const fs::path core = dir / "sing-box";
  EXPECT_TRUE(write_file(core,
                         "#!/bin/sh\n[ \"$1 $2\" = \"check -c\" ] || exit 99\ncat '" +
                             payload.string() + "' >&2\necho ignored-output\nexit " +
                             std::to_string(code) + "\n",
                         0755)
                  .ok());
  return core;
}

TEST(Paths, CheckConfigOutcomes) {
  TempDir tmp;
  const std::string long_text = std::string(100, 'e') + std::string(200, 'x');
  struct Case {
    std::string err;
    int code;
    std::optional<std::string> expected_error;
  };
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"warning only\n", 0, std::nullopt},
      {"\n", 1, "sing-box 配置检查失败。"},
      {" \t\xE3\x80\x80\n", 1, "sing-box 配置检查失败。"},
      {"", 2, "sing-box 配置检查失败。"},
      {"FATAL[0000] decode config: unknown field\n", 1,
       "FATAL[0000] decode config: unknown field\n"},
      // sing-box's coloured fatal line: the colours go before the cut and the blank test.
      {"\x1b[31mFATAL\x1b[0m[0000] decode config: x\n", 1, "FATAL[0000] decode config: x\n"},
      {"\x1b[31m" + std::string(216, 'c') + "\x1b[0m", 1, std::string(216, 'c')},
      {"\x1b[31m\x1b[0m\n", 1, "sing-box 配置检查失败。"},
      {long_text, 1, long_text.substr(0, 220)},
      {std::string(300, 'z') + "連", 1, std::string(220, 'z')},
      {"bad \xff byte", 1, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const fs::path core = fake_core(tmp.path(), c.err, c.code);
    const Status st = check_config(core, tmp.path() / "connection.json");
    if (c.expected_error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.expected_error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
}

TEST(Paths, CheckConfigStartFailureAndTimeout) {
  TempDir tmp;
  const Status missing = check_config(tmp.path() / "no-core", tmp.path() / "c.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const fs::path hung = tmp.path() / "hung";
  ASSERT_TRUE(write_file(hung, "#!/bin/sh\nexec sleep 30\n", 0755).ok());
  const Status timed_out =
      check_config(hung, tmp.path() / "c.json", std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "sing-box 配置检查超时。");
}

}  // namespace
}  // namespace mivra
