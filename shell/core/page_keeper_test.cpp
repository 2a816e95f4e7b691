#include "shell/core/page_keeper.h"

#include <gtest/gtest.h>

#include "shell/core/testing/shell_test_support.h"

namespace mivra::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using Clock = PageKeeper::Clock;

struct KeeperRig {
  FakeWindow window;
  WindowForms forms;
  PageKeeper keeper{window, forms};
  Clock::time_point now = Clock::time_point{} + 1h;

  // The renderer ends `after` the last reload; answers the pause, then reloads after it.
  std::chrono::milliseconds end_and_reload(std::chrono::milliseconds after) {
    now += after;
    const std::chrono::milliseconds pause = keeper.renderer_ended(now);
    now += pause;
    keeper.reloading(now);
    return pause;
  }
};

TEST(PageKeeper, ReloadsAtOnceAndPausesLongerWhileEachNewRendererEndsSoon) {
  struct Case {
    std::string what;
    std::chrono::milliseconds after_reload;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"the first end", 0ms, 0ms},
      {"soon after the reload", 2s, 1s},
      {"soon again", 3s, 2s},
      {"and again", 9s, 4s},
      {"the page lived a while", 10s, 0ms},
      {"soon after that reload", 1s, 1s},
  };
  KeeperRig rig;
  for (const Case& c : cases) EXPECT_EQ(rig.end_and_reload(c.after_reload), c.pause) << c.what;

  // Ending at once without end: the pause stops growing at its longest.
  for (int i = 0; i < 12; ++i) rig.end_and_reload(0ms);
  EXPECT_EQ(rig.end_and_reload(0ms), PageKeeper::kLongestPause);
}

TEST(PageKeeper, TheFirstListeningPageAfterAnEndIsToldOnce) {
  KeeperRig rig;
  EXPECT_FALSE(rig.keeper.page_listening()) << "the page of the start was never restored";
  // The restored page ends too before it listens: the one that finally listens is told, once.
  rig.end_and_reload(0ms);
  rig.end_and_reload(1s);
  EXPECT_TRUE(rig.keeper.page_listening());
  EXPECT_FALSE(rig.keeper.page_listening());
}

TEST(PageKeeper, CloseRequestsGoToThePageOnlyWhileItCanTakeThem) {
  KeeperRig rig;
  // A page that takes the request decides itself; the window stays.
  EXPECT_TRUE(rig.keeper.close_requested());
  rig.keeper.close_request_taken();
  rig.keeper.close_answer_time_passed();
  EXPECT_TRUE(rig.window.calls.empty());

  // A page that never takes it (loading, stuck): the window closes itself once the time is up.
  EXPECT_TRUE(rig.keeper.close_requested());
  rig.keeper.close_answer_time_passed();
  EXPECT_EQ(rig.window.calls, (std::vector<std::string>{"hide"}));
  rig.keeper.close_answer_time_passed();
  EXPECT_EQ(rig.window.calls.size(), 1u) << "one request closes once";

  // A renderer that ends while a request waits: the window closes at once; the next request,
  // before the page is back, closes it at once too.
  rig.window.calls.clear();
  EXPECT_TRUE(rig.keeper.close_requested());
  rig.keeper.renderer_ended(rig.now);
  EXPECT_EQ(rig.window.calls, (std::vector<std::string>{"hide"}));
  EXPECT_FALSE(rig.keeper.close_requested());
  EXPECT_EQ(rig.window.calls, (std::vector<std::string>{"hide", "hide"}));

  // The reloaded page is asked again.
  rig.keeper.reloading(rig.now);
  EXPECT_TRUE(rig.keeper.close_requested());
}

TEST(PageKeeper, AMiniWindowTakesTheNormalFormForThePageThatComesBack) {
  KeeperRig rig;
  ASSERT_TRUE(set_mini_mode_window(rig.window, rig.forms, true, true, false).ok());
  rig.keeper.renderer_ended(rig.now);
  EXPECT_FALSE(rig.forms.mini_mode);
  EXPECT_EQ(rig.window.size, (LogicalSize{380, 690}));
  EXPECT_FALSE(rig.window.always_on_top);
  EXPECT_EQ(rig.window.position, (PhysicalPosition{100, 200}));

  // A normal window is left as it is.
  rig.window.position = PhysicalPosition{300, 400};
  rig.window.moves.clear();
  rig.keeper.renderer_ended(rig.now);
  EXPECT_TRUE(rig.window.moves.empty());
}

}  // namespace
}  // namespace mivra::shell
