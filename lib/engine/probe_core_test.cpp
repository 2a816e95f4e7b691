#include "engine/probe_core.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "base/files.h"
#include "engine/testing/engine_test_support.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

TEST(PortReservation, HoldsItsPortUntilReleased) {
  auto first = PortReservation::reserve();
  auto second = PortReservation::reserve();
  ASSERT_TRUE(first.ok() && second.ok());
  const std::uint16_t port = first.value().port();
  EXPECT_NE(port, second.value().port());
  EXPECT_TRUE(loopback_port_answers(port, std::chrono::milliseconds(100)));

  first.value().release();
  EXPECT_FALSE(loopback_port_answers(port, std::chrono::milliseconds(100)));
}

TEST(ProbeChildGuard, KillsReapsAndDeletesTheNamedFiles) {
  struct Case {
    bool with_log;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    testing::TempDir dir;
    const fs::path config = dir.path() / "probe.json";
    const fs::path log = dir.path() / "probe.log";
    ASSERT_TRUE(write_file(config, "{}").ok());
    ASSERT_TRUE(write_file(log, "log").ok());
    LaunchOptions launch;
    launch.program = "/bin/sleep";
    launch.args = {"30"};
    auto sleeper = spawn(launch);
    ASSERT_TRUE(sleeper.ok());
    const pid_t pid = sleeper.value().pid();
    {
      ProbeChildGuard guard(config, c.with_log ? std::optional(log) : std::nullopt);
      guard.child.emplace(std::move(sleeper).value());
    }
    const auto children = engine_test::child_pids();
    EXPECT_EQ(std::count(children.begin(), children.end(), pid), 0);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(fs::exists(log), !c.with_log);
  }
}

TEST(WaitForCorePort, EndsWhenTheCoreEnds) {
  auto port = find_free_port();
  ASSERT_TRUE(port.ok());
  LaunchOptions launch;
  launch.program = "/bin/true";
  auto core = spawn(launch);
  ASSERT_TRUE(core.ok());
  // Many long pauses: only the end of the core can finish this quickly.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      wait_for_core_port(core.value(), port.value(),
                         {1000, std::chrono::milliseconds(5), std::chrono::milliseconds(50)})
          .ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto ended = core.value().try_wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended.value().has_value());
}

TEST(WaitForCorePort, AFailedExitQueryEndsTheWaitOnlyWhenNotIgnored) {
  auto port = find_free_port();
  ASSERT_TRUE(port.ok());
  for (const bool ignore : {false, true}) {
    LaunchOptions launch;
    launch.program = "/bin/true";
    auto core = spawn(launch);
    ASSERT_TRUE(core.ok());
    // Reaped behind the handle's back: every exit query of the handle fails from here on.
    int status = 0;
    ASSERT_EQ(::waitpid(core.value().pid(), &status, 0), core.value().pid());
    ASSERT_FALSE(core.value().try_wait().ok());

    const auto started = std::chrono::steady_clock::now();
    const Status waited = wait_for_core_port(
        core.value(), port.value(),
        {4, std::chrono::milliseconds(5), std::chrono::milliseconds(60), ignore});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(waited.ok(), ignore);
    // Ignored, the poll runs every attempt with its pause.
    if (ignore) {
      EXPECT_GE(took, std::chrono::milliseconds(240));
    }
  }
}

TEST(HttpStatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
}

}  // namespace
}  // namespace mivra
