// Node credentials never reach a file another user can read: every configuration a core is given
// and every log it writes to is 0600, whatever the umask, in a data folder that is 0700; a folder
// that cannot be made private stops the start before anything is written.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "engine/connection.h"
#include "engine/latency_batch.h"
#include "engine/route_test.h"
#include "engine/testing/engine_test_support.h"
#include "profile/paths.h"
#include "testing/root_tests.h"

namespace mivra {
namespace {

using engine_test::EngineWorld;

int mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Runs with the usual umask, which leaves new files readable by everyone.
class PrivateFiles : public ::testing::Test {
 protected:
  PrivateFiles() : saved_umask_(::umask(022)) {
    const std::string base = "http://check.test:" + std::to_string(world.check_server.port());
    world.settings.latency_http_url = base + "/plain";
    world.settings.latency_https_url = base + "/secure";
  }
  ~PrivateFiles() override { ::umask(saved_umask_); }

  PingRequest ping_request() const {
    PingRequest request;
    request.node_ids = {"node-a"};
    request.token = "session-token";
    request.nodes = {world.node("node-a")};
    request.run_id = "run-1";
    return request;
  }

  EngineWorld world;
  DesktopStateInner state;

 private:
  mode_t saved_umask_;
};

TEST_F(PrivateFiles, ConfigurationsAndLogsOfEveryCoreAreTheUsersOnly) {
  // Logs left readable by an older version are made private when they are cut for a new start.
  ASSERT_TRUE(write_file(world.data_dir() / "sing-box.log", "old\n", 0644).ok());
  ASSERT_TRUE(write_file(world.data_dir() / "probe.log", "old\n", 0644).ok());
  ASSERT_EQ(::chmod(world.data_dir().c_str(), 0755), 0);

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
  auto tested = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(tested.ok()) << tested.error();
  auto pinged = ping_nodes(world.app, state, ping_request(), world.settings);
  ASSERT_TRUE(pinged.ok()) << pinged.error();
  ASSERT_TRUE(pinged.value().results.at("node-a").has_value());

  const auto invocations = testing::fake_sing_box_invocations(world.record_dir().string());
  // connect: check and run; route test: check and run; batch: run.
  ASSERT_EQ(invocations.size(), 5u);
  for (const auto& invocation : invocations) {
    SCOPED_TRACE(invocation.argv.back());
    EXPECT_EQ(invocation.config_mode, 0600);
    if (invocation.argv.at(1) == "run") {
      EXPECT_EQ(invocation.stdout_mode, 0600);
    }
  }
  EXPECT_EQ(mode_of(world.data_dir()), 0700);
  EXPECT_EQ(mode_of(world.data_dir() / "sing-box.log"), 0600);
  EXPECT_EQ(mode_of(world.data_dir() / "probe.log"), 0600);
}

// The core's configuration replaces the file under its name whole: a second name of the file that
// was there (a link another user might have left) keeps its old bytes, and a kill in the middle
// of the write could only leave the temporary sibling, which the next start removes.
TEST_F(PrivateFiles, TheCoresConfigurationReplacesTheFileWhole) {
  const fs::path config = world.data_dir() / "connection.json";
  const fs::path second_name = world.data_dir() / "linked.json";
  ASSERT_TRUE(write_file(config, "old", 0600).ok());
  fs::create_hard_link(config, second_name);

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_TRUE(connected.ok()) << connected.error();
  EXPECT_EQ(read_file(second_name).value(), "old");
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(world.data_dir() / "connection.tmp"));
  const auto invocations = testing::fake_sing_box_invocations(world.record_dir().string());
  ASSERT_FALSE(invocations.empty());
  EXPECT_EQ(invocations.back().config_mode, 0600);
  ASSERT_TRUE(disconnect(world.app, state, world.settings).ok());
}

TEST_F(PrivateFiles, AFolderOfAnotherUserStopsEveryStartBeforeAnythingIsWritten) {
  if (::geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("giving the folder to another user needs root");
  ASSERT_EQ(::chown(world.data_dir().c_str(), 65534, 65534), 0);
  const std::string refusal = std::string(kDataDirNotPrivate) + world.data_dir().string();

  auto connected = connect(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(connected.error().starts_with(refusal)) << connected.error();
  auto tested = test_connection(world.app, state, world.request(), world.settings);
  ASSERT_FALSE(tested.ok());
  EXPECT_TRUE(tested.error().starts_with(refusal)) << tested.error();
  auto pinged = ping_nodes(world.app, state, ping_request(), world.settings);
  ASSERT_FALSE(pinged.ok());
  EXPECT_TRUE(pinged.error().starts_with(refusal)) << pinged.error();

  EXPECT_TRUE(testing::fake_sing_box_invocations(world.record_dir().string()).empty());
  for (const char* name : {"connection.json", "probe.json", "sing-box.log", "probe.log"})
    EXPECT_FALSE(fs::exists(world.data_dir() / name)) << name;
}

}  // namespace
}  // namespace mivra
