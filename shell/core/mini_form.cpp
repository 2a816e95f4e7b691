#include "shell/core/mini_form.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "shell/core/app_config.h"

namespace mivra::shell {
namespace {

std::int32_t clamp_axis(std::int32_t value, std::int32_t origin, std::uint32_t extent,
                        std::uint32_t window_extent) {
  const std::int64_t low = origin;
  const std::int64_t high = low + std::int64_t{extent} - std::int64_t{window_extent};
  if (high < low) return value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, low, high));
}

std::optional<PhysicalPosition> read_position(const ShellWindow& window) {
  auto position = window.outer_position();
  if (!position.ok()) return std::nullopt;
  return position.value();
}

Status enter_mini_form(ShellWindow& window, WindowForms& forms, bool expanded) {
  const bool was_mini = forms.mini_mode;
  const std::optional<PhysicalPosition> position = read_position(window);
  // Only the first entry remembers the normal window's place.
  if (!was_mini) forms.normal_window_position = position;
  forms.mini_mode = true;
  (void)window.set_min_size(kMiniMinSize);
  (void)window.set_max_size(kMiniMaxSize);
  (void)window.set_always_on_top(true);
  if (auto resized = window.set_size(expanded ? kMiniExpandedSize : kMiniCollapsedSize);
      !resized.ok())
    return resized;
  // Between collapsed and expanded the top-left corner stays where it was.
  if (was_mini && position) (void)window.set_position(*position);
  return Status::success();
}

Status leave_mini_form(ShellWindow& window, WindowForms& forms, bool always_on_top) {
  forms.mini_mode = false;
  (void)window.set_max_size(std::nullopt);
  (void)window.set_min_size(kNormalWindowMinSize);
  if (auto resized = window.set_size(kNormalWindowSize); !resized.ok()) return resized;
  (void)window.set_always_on_top(always_on_top);
  std::optional<PhysicalPosition> candidate = std::exchange(forms.normal_window_position, {});
  if (!candidate) candidate = read_position(window);
  const std::optional<MonitorArea> monitor = window.current_monitor();
  const auto outer = window.outer_size();
  if (candidate && monitor && outer.ok())
    (void)window.set_position(clamp_to_monitor(*candidate, outer.value(), *monitor));
  return Status::success();
}

}  // namespace

PhysicalPosition clamp_to_monitor(PhysicalPosition position, PhysicalSize outer,
                                  const MonitorArea& monitor) {
  return {clamp_axis(position.x, monitor.position.x, monitor.size.width, outer.width),
          clamp_axis(position.y, monitor.position.y, monitor.size.height, outer.height)};
}

Status set_mini_mode_window(ShellWindow& window, WindowForms& forms, bool mini, bool expanded,
                            bool always_on_top) {
  std::lock_guard lock(forms.lock);
  return mini ? enter_mini_form(window, forms, expanded)
              : leave_mini_form(window, forms, always_on_top);
}

}  // namespace mivra::shell
