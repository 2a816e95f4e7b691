#include "mcp/service/host_env.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/service/runtime.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

// How many times a file of the name was moved into place in the directory, as the kernel saw it.
class RenameCounter {
 public:
  explicit RenameCounter(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~RenameCounter() { ::close(fd_); }

  int count(std::string_view name) const {
    int seen = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && name == event->name) ++seen;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
};

TEST(HostEnv, ThreadsAskingAtOnceGetOneRuntimeAndOnePolicyWrite) {
  testing::TempDir temp;
  const RenameCounter renames(temp.path());
  const HostEnv env{nullptr, temp.path(), std::make_shared<DesktopStateInner>()};

  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::shared_ptr<McpRuntime>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = env.runtime();
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& runtime : got) EXPECT_EQ(runtime, got[0]);
  EXPECT_EQ(got[0]->data_dir, temp.path());
  EXPECT_EQ(renames.count("custom-routing.json"), 1);

  // A copy of the handle reaches the same slot; the runtime outlives the callers' references.
  const HostEnv copy = env;
  EXPECT_EQ(copy.runtime(), got[0]);
  EXPECT_EQ(got[0].use_count(), kThreads + 1);
}

TEST(HostEnv, StateChangedReachesThePageOnlyThroughAHandle) {
  testing::TempDir temp;
  const testing::FakeAppContext app(temp.path(), temp.path());
  const HostEnv with_app{&app, temp.path(), std::make_shared<DesktopStateInner>()};
  with_app.emit_state_changed();
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "mcp-state-changed");
  EXPECT_TRUE(events[0].payload.is_null());

  const HostEnv without_app{nullptr, temp.path(), std::make_shared<DesktopStateInner>()};
  without_app.emit_state_changed();  // nothing to send to, nothing fails
  EXPECT_EQ(app.events().size(), 1u);
}

}  // namespace
}  // namespace mivra
