#include "shell/core/mini_form.h"

#include <gtest/gtest.h>

#include "shell/core/testing/shell_test_support.h"

namespace mivra::shell {
namespace {

using testing::FakeWindow;

TEST(MiniForm, EnterExpandLeaveKeepsTheFirstSavedPosition) {
  FakeWindow window;
  WindowForms forms;
  ASSERT_TRUE(set_mini_mode_window(window, forms, true, false, false).ok());
  EXPECT_TRUE(forms.mini_mode);
  EXPECT_EQ(window.size, kMiniCollapsedSize);
  EXPECT_EQ(window.min_size, kMiniMinSize);
  EXPECT_EQ(window.max_size, kMiniMaxSize);
  EXPECT_TRUE(window.always_on_top);
  EXPECT_EQ(forms.normal_window_position, (PhysicalPosition{100, 200}));
  EXPECT_TRUE(window.moves.empty());

  // The user drags the mini form away, then expands it: it grows from the same top-left corner,
  // and the normal window's place stays the one from the first entry.
  window.position = PhysicalPosition{1500, 900};
  ASSERT_TRUE(set_mini_mode_window(window, forms, true, true, false).ok());
  EXPECT_EQ(window.size, kMiniExpandedSize);
  EXPECT_EQ(window.moves, (std::vector<PhysicalPosition>{{1500, 900}}));
  EXPECT_EQ(forms.normal_window_position, (PhysicalPosition{100, 200}));

  ASSERT_TRUE(set_mini_mode_window(window, forms, false, false, true).ok());
  EXPECT_FALSE(forms.mini_mode);
  EXPECT_EQ(window.size, (LogicalSize{380, 690}));
  EXPECT_EQ(window.min_size, (LogicalSize{360, 660}));
  EXPECT_EQ(window.max_size, std::nullopt);
  EXPECT_TRUE(window.always_on_top);  // as the page asked for the normal window
  EXPECT_EQ(window.position, (PhysicalPosition{100, 200}));
  EXPECT_EQ(forms.normal_window_position, std::nullopt);
}

TEST(MiniForm, AlwaysOnTopArgumentOnlyShapesTheNormalForm) {
  FakeWindow window;
  WindowForms forms;
  ASSERT_TRUE(set_mini_mode_window(window, forms, true, false, false).ok());
  EXPECT_TRUE(window.always_on_top);
  ASSERT_TRUE(set_mini_mode_window(window, forms, false, false, false).ok());
  EXPECT_FALSE(window.always_on_top);
}

TEST(MiniForm, LeavingPlacesTheWindowInsideTheCurrentMonitor) {
  struct Case {
    std::string what;
    PhysicalPosition saved;
    MonitorArea monitor;
    std::uint32_t scale;
    PhysicalPosition placed;
  };
  const Case cases[] = {
      {"inside", {100, 200}, {{0, 0}, {1920, 1080}}, 1, {100, 200}},
      {"off the right and the top", {3000, -500}, {{0, 0}, {1920, 1080}}, 1, {1540, 0}},
      {"a monitor removed on the left", {-1000, 300}, {{0, 0}, {1920, 1080}}, 1, {0, 300}},
      {"a monitor left of the main one", {50, 900}, {{-1280, 0}, {1280, 1024}}, 1, {-380, 334}},
      {"both axes larger than the monitor", {50, 70}, {{0, 0}, {300, 600}}, 1, {50, 70}},
      {"only the height larger", {5000, -70}, {{0, 0}, {1000, 600}}, 1, {620, -70}},
      {"a high-density screen", {3000, 3000}, {{0, 0}, {2880, 1800}}, 2, {2120, 420}},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    window.scale = c.scale;
    window.monitor = c.monitor;
    WindowForms forms;
    forms.mini_mode = true;
    forms.normal_window_position = c.saved;
    ASSERT_TRUE(set_mini_mode_window(window, forms, false, false, false).ok());
    EXPECT_EQ(window.position, c.placed) << c.what;
  }
}

TEST(MiniForm, WithoutASavedPositionTheCurrentOneIsKeptInside) {
  FakeWindow window;
  window.position = PhysicalPosition{1900, 1000};
  WindowForms forms;
  ASSERT_TRUE(set_mini_mode_window(window, forms, false, false, false).ok());
  EXPECT_EQ(window.position, (PhysicalPosition{1540, 390}));

  FakeWindow unknown_monitor;
  unknown_monitor.monitor.reset();
  WindowForms unsaved;
  unsaved.normal_window_position = PhysicalPosition{5000, 5000};
  ASSERT_TRUE(set_mini_mode_window(unknown_monitor, unsaved, false, false, false).ok());
  EXPECT_TRUE(unknown_monitor.moves.empty());
}

TEST(MiniForm, AFailedResizeIsTheErrorAndKeepsTheSavedPosition) {
  FakeWindow window;
  WindowForms forms;
  ASSERT_TRUE(set_mini_mode_window(window, forms, true, false, false).ok());
  window.position = PhysicalPosition{700, 700};
  window.resize_error = "the window cannot be resized";
  const Status failed = set_mini_mode_window(window, forms, false, false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the window cannot be resized");
  EXPECT_FALSE(forms.mini_mode);  // the flag follows the request before the resize
  EXPECT_EQ(forms.normal_window_position, (PhysicalPosition{100, 200}));
  EXPECT_TRUE(window.moves.empty());

  window.resize_error.reset();
  ASSERT_TRUE(set_mini_mode_window(window, forms, false, false, false).ok());
  EXPECT_EQ(window.position, (PhysicalPosition{100, 200}));
}

}  // namespace
}  // namespace mivra::shell
