#pragma once
// The calling window as the command bodies see it. The Qt shell implements it over its main
// window; tests fake it. Sizes handed to the window are logical points; what it reports about its
// place on the screen is in physical pixels.

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace mivra::shell {

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A monitor's whole area, not only the part the menu bar and the Dock leave free.
struct MonitorArea {
  PhysicalPosition position;
  PhysicalSize size;
};

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;

  virtual Status minimize() = 0;
  virtual Status hide() = 0;
  virtual Status set_min_size(LogicalSize size) = 0;
  virtual Status set_max_size(std::optional<LogicalSize> size) = 0;  // nothing: no maximum
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // The monitor the window is on, when known.
  virtual std::optional<MonitorArea> current_monitor() const = 0;
};

}  // namespace mivra::shell
