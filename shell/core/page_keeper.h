#pragma once
// What the main window does when its page cannot answer for itself.
//
// A renderer that ends (a crash, a kill) leaves a blank window: the page is loaded again, at once
// the first time and after growing pauses while each new renderer ends soon after its load, so a
// page that cannot live does not start renderers without end. The connection's state comes back
// from the engine by itself; the page is told once that it was loaded again, and a mini window
// takes the normal form, as the new page starts in it.
//
// A close request goes to the page, which asks the user what closing means. When the page cannot
// take it (its renderer is gone, or it has not taken the request within `kCloseAnswerTime`: still
// loading, stuck), the window closes itself as the page's own "close" would: it is hidden and the
// program keeps running in the tray.

#include <chrono>
#include <optional>
#include <string_view>

#include "shell/core/mini_form.h"
#include "shell/core/window.h"

namespace mivra::shell {

inline constexpr std::string_view kCloseRequestedEvent = "close-requested";
inline constexpr std::string_view kPageRestoredEvent = "page-restored";

class PageKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kCloseAnswerTime{4000};
  // A renderer that ends within this time after the page was loaded again ends over and over.
  static constexpr std::chrono::milliseconds kSettleTime{10000};
  static constexpr std::chrono::milliseconds kFirstPause{1000};
  static constexpr std::chrono::milliseconds kLongestPause{60000};

  PageKeeper(ShellWindow& window, WindowForms& forms) : window_(window), forms_(forms) {}

  // The page's renderer ended at `now`: a close request still waiting for the page closes the
  // window now. Answers the pause before the page is loaded again.
  std::chrono::milliseconds renderer_ended(Clock::time_point now);
  // The page is being loaded again after its renderer ended.
  void reloading(Clock::time_point now);
  // A document's script listens to the shell: true, once, when it is the first since a renderer
  // ended (it tells the user that the page was loaded again).
  bool page_listening();

  // A close request of the user or the window manager: true when it goes to the page (which has
  // `kCloseAnswerTime` to take it); false when the window has closed itself.
  bool close_requested();
  // The page's script handed the close request to the page.
  void close_request_taken();
  // `kCloseAnswerTime` after the last close request: the window closes itself unless the page
  // took the request.
  void close_answer_time_passed();

 private:
  void close_window();

  ShellWindow& window_;
  WindowForms& forms_;
  bool renderer_gone_ = false;
  bool restore_unsaid_ = false;
  bool close_waiting_ = false;
  std::chrono::milliseconds next_pause_{0};
  std::optional<Clock::time_point> reloaded_at_;
};

}  // namespace mivra::shell
