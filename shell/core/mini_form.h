#pragma once
// The main window's two forms: the normal window and the mini floating form (collapsed or
// expanded), always on top. Entering the mini form remembers where the normal window stood, and
// leaving it puts the window back there, kept inside the monitor it is now on.

#include <mutex>
#include <optional>

#include "base/result.h"
#include "shell/core/window.h"

namespace mivra::shell {

inline constexpr LogicalSize kMiniCollapsedSize{222, 56};
inline constexpr LogicalSize kMiniExpandedSize{222, 92};
inline constexpr LogicalSize kMiniMinSize{196, 48};
inline constexpr LogicalSize kMiniMaxSize{340, 140};

struct WindowForms {
  std::mutex lock;  // held for a whole change of form, window calls included
  bool mini_mode = false;
  // The normal window's outer position, saved at the first entry into the mini form.
  std::optional<PhysicalPosition> normal_window_position;
};

// Body of `set_mini_mode`. Only a failed resize is an error (the window's own text); every other
// window call's failure is passed over.
Status set_mini_mode_window(ShellWindow& window, WindowForms& forms, bool mini, bool expanded,
                            bool always_on_top);

// `position` moved, axis by axis, so that a window of `outer` size lies inside `monitor`; an
// axis on which the window is larger than the monitor keeps its coordinate.
PhysicalPosition clamp_to_monitor(PhysicalPosition position, PhysicalSize outer,
                                  const MonitorArea& monitor);

}  // namespace mivra::shell
