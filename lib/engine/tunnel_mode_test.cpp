#include "engine/tunnel_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "testing/fake_app_context.h"
#include "testing/scripted_command_runner.h"
#include "testing/temp_dir.h"
#include "testing/running_platform.h"
#include "engine/testing/tunnel_mode_test_support.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::ScriptedCommandRunner;
using testing::TempDir;

struct ReadinessCase {
  std::string name;
  mode_t mode;
  uid_t owner;
  int verify_exit;
  bool through_symlink;
  bool ready;
  bool verify_runs;
};
void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

class TunHelperReadinessTest : public ::testing::TestWithParam<ReadinessCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("needs root");
  }
};

TEST_P(TunHelperReadinessTest, ChecksOwnerModeAndVerifyRun) {
  const ReadinessCase& c = GetParam();
  TempDir dir;
  FakeHelper helper(dir.path() / "install", c.verify_exit);
  helper.install(c.mode, c.owner);
  TunHelperSite site{dir.path() / "install", system_command_runner()};
  if (c.through_symlink) {
    // The checked path is a link to the correct file.
    fs::create_directories(dir.path() / "linked");
    fs::create_symlink(helper.path(), dir.path() / "linked" / kTunHelperName);
    site.install_dir = dir.path() / "linked";
  }
  EXPECT_EQ(macos_tun_helper_ready(site), c.ready);
  EXPECT_EQ(helper.verify_runs(), c.verify_runs ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, TunHelperReadinessTest,
    ::testing::Values(ReadinessCase{"Mode4755", 04755, 0, 0, false, true, true},
                      ReadinessCase{"Mode4775", 04775, 0, 0, false, false, false},
                      ReadinessCase{"Mode4777", 04777, 0, 0, false, false, false},
                      ReadinessCase{"Mode0755", 0755, 0, 0, false, false, false},
                      ReadinessCase{"Mode4744", 04744, 0, 0, false, false, false},
                      ReadinessCase{"Mode4555", 04555, 0, 0, false, true, true},
                      ReadinessCase{"Mode6755", 06755, 0, 0, false, true, true},
                      ReadinessCase{"NonRootOwner", 04755, 1234, 0, false, false, false},
                      ReadinessCase{"Symlink", 04755, 0, 0, true, false, false},
                      ReadinessCase{"VerifyExit13", 04755, 0, 13, false, false, true},
                      ReadinessCase{"VerifyExit14", 04755, 0, 14, false, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(TunHelperReadiness, MissingHelperOrUnstartableHelperIsNotReady) {
  TempDir dir;
  ScriptedCommandRunner runner([](const CommandRequest&) -> Result<CommandOutput> {
    return Error{"Exec format error (os error 8)"};
  });
  EXPECT_FALSE(macos_tun_helper_ready(TunHelperSite{dir.path(), runner}));
  EXPECT_TRUE(runner.calls().empty());
}

class PreferenceTest : public ::testing::Test {
 protected:
  void store(const std::string& text) {
    ASSERT_TRUE(write_file(data_.path() / "tunnel-mode.json", text).ok());
  }

  TempDir data_;
  FakeAppContext app_{data_.path(), data_.path() / "resources"};
  // Nothing installed here.
  TunHelperSite no_helper_{data_.path() / "no-install", system_command_runner()};
};

TEST_F(PreferenceTest, WithoutAReadyHelperEveryPreferenceIsProxy) {
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, no_helper_)), "proxy");
  for (const std::string text : {R"({"mode":"tun"})", R"({"mode":"proxy"})", "[]"}) {
    store(text);
    EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, no_helper_)), "proxy") << text;
  }
}

class PreferenceWithHelperTest : public PreferenceTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("needs root");
    helper_.install(04755, 0);
  }
  FakeHelper helper_{data_.path() / "install", 0};
  TunHelperSite site_{data_.path() / "install", system_command_runner()};
};

TEST_F(PreferenceWithHelperTest, ReadyHelperMakesTunTheDefault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"mode":"tun"})", "tun"}, {R"({"mode":"TUN"})", "tun"}, {"[]", "tun"}, {"", "tun"}};
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, site_)), "tun");
  for (const auto& [text, mode] : cases) {
    store(text);
    EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, site_)), mode) << text;
  }
}

TEST_F(PreferenceWithHelperTest, StoredProxyNeverStartsTheHelper) {
  store(R"({"mode":"proxy"})");
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, site_)), "proxy");
  EXPECT_EQ(helper_.verify_runs(), 0);
}

TEST_F(PreferenceWithHelperTest, StoredTunWithABrokenHelperIsProxy) {
  store(R"({"mode":"tun"})");
  ASSERT_EQ(::chmod(helper_.path().c_str(), 0755), 0);  // set-user-ID bit cleared
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, site_)), "proxy");
  helper_.install(04755, 1234);
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, site_)), "proxy");
  fs::remove(helper_.path());
  EXPECT_EQ(tunnel_mode_name(read_preferred_tunnel_mode(app_, site_)), "proxy");
}

TEST_F(PreferenceWithHelperTest, GetTunnelModeReportsActiveAndPreferredModes) {
  const TunnelModeState idle = get_tunnel_mode(app_, std::nullopt, site_);
  EXPECT_EQ(to_json(idle, TunnelModeCommand::kGet).dump(),
            R"({"activeMode":null,"platform":")" + mivra::testing::running_platform_name() +
                R"(","preferredMode":"tun","tunHelperInstalled":true})");
  store(R"({"mode":"proxy"})");
  const TunnelModeState connected = get_tunnel_mode(app_, TunnelMode::kProxy, site_);
  EXPECT_EQ(to_json(connected, TunnelModeCommand::kSet).dump(),
            R"({"activeMode":"proxy","ok":true,"platform":")" +
                mivra::testing::running_platform_name() +
                R"(","preferredMode":"proxy","tunHelperInstalled":true})");
}

// "--verify" hashes the whole core copy each time: an unchanged installation is not asked again,
// and a change to any of its files makes the helper run again.
TEST_F(PreferenceWithHelperTest, TheVerifyAnswerIsKeptWhileTheInstallationIsUnchanged) {
  const fs::path install = data_.path() / "install";
  ASSERT_TRUE(write_file(install / "sing-box", "core").ok());
  ASSERT_TRUE(write_file(install / "owner-uid", "0\n", 0600).ok());
  EXPECT_TRUE(macos_tun_helper_ready(site_));
  EXPECT_TRUE(macos_tun_helper_ready(site_));
  TunHelperSite copy = site_;  // the settings' copies share what one of them learnt
  EXPECT_TRUE(macos_tun_helper_ready(copy));
  EXPECT_EQ(helper_.verify_runs(), 1);

  const struct {
    std::string name;
    std::function<void()> change;
  } changes[] = {
      {"core replaced by one of the same size",
       [&] { ASSERT_TRUE(write_file_atomic(install / "sing-box", "CORE").ok()); }},
      {"core's modification time set back",
       [&] {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (install / "sing-box").c_str(), times, 0), 0);
       }},
      {"digest file added",
       [&] { ASSERT_TRUE(write_file(install / "sing-box.sha256", "digest\n").ok()); }},
      {"owner file's mode changed",
       [&] { ASSERT_EQ(::chmod((install / "owner-uid").c_str(), 0644), 0); }},
      {"helper's mode changed", [&] { ASSERT_EQ(::chmod(helper_.path().c_str(), 04555), 0); }},
  };
  int runs = 1;
  for (const auto& c : changes) {
    c.change();
    EXPECT_TRUE(macos_tun_helper_ready(site_)) << c.name;
    EXPECT_TRUE(macos_tun_helper_ready(copy)) << c.name;
    EXPECT_EQ(helper_.verify_runs(), ++runs) << c.name;
  }
  // A refusal is kept as well, until something changes again.
  FakeHelper refusing(install, 14);
  refusing.install(04755, 0);
  EXPECT_FALSE(macos_tun_helper_ready(site_));
  EXPECT_FALSE(macos_tun_helper_ready(site_));
  EXPECT_EQ(refusing.verify_runs(), runs + 1);
}

TEST(TunnelModeState, WithoutHelper) {
  TempDir data;
  FakeAppContext app(data.path(), data.path());
  const auto state = get_tunnel_mode(app, std::nullopt,
                                     TunHelperSite{data.path() / "none", system_command_runner()});
  EXPECT_EQ(to_json(state, TunnelModeCommand::kGet).dump(),
            R"({"activeMode":null,"platform":")" + mivra::testing::running_platform_name() +
                R"(","preferredMode":"proxy","tunHelperInstalled":false})");
}

// sha256sum from coreutils is the oracle.
std::string sha256sum(const fs::path& file) {
  auto out = system_command_runner().run({"/usr/bin/sha256sum", {file.string()}, {}, {}});
  EXPECT_TRUE(out.ok() && out.value().status.success());
  return out.ok() ? out.value().stdout_text.substr(0, 64) : "";
}

TEST(ComputeFileSha256Hex, MatchesSha256sumAcrossBlockBoundaries) {
  TempDir dir;
  std::mt19937 random(42);
  for (std::size_t size : {0, 1, 32767, 32768, 32769, 65536, 100001}) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const fs::path file = dir.path() / ("f" + std::to_string(size));
    ASSERT_TRUE(write_file(file, bytes).ok());
    auto digest = compute_file_sha256_hex(file);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(digest.value(), sha256sum(file)) << size;
  }
}

TEST(ComputeFileSha256Hex, ReportsOpenAndReadErrors) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  auto digest = compute_file_sha256_hex(missing);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error(),
            "无法读取文件 " + missing.string() + "：No such file or directory (os error 2)");
  digest = compute_file_sha256_hex(dir.path());
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error(), "读取文件校验失败：Is a directory (os error 21)");
}

TEST(VerifyFileSha256, TrimsAndIgnoresCase) {
  TempDir dir;
  const fs::path file = dir.path() / "sing-box";
  ASSERT_TRUE(write_file(file, "core").ok());
  std::string upper = sha256sum(file);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string mismatch =
      "核心组件完整性校验未通过（SHA-256 不匹配：" + file.string() + "），请重新安装官方安装包。";
  struct Case {
    std::string expected;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{upper + "\n", true},
                                         {"  " + sha256sum(file) + " ", true},
                                         {"", false},
                                         {upper.substr(1), false},
                                         {upper + "0", false}}) {
    Status st = verify_file_sha256(file, c.expected);
    EXPECT_EQ(st.ok(), c.ok) << c.expected;
    if (!c.ok) {
      EXPECT_EQ(st.error(), mismatch);
    }
  }
  Status missing = verify_file_sha256(dir.path() / "gone", upper);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("无法读取文件 ")) << missing.error();
}

}  // namespace
}  // namespace mivra
