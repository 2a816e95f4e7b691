#pragma once
// The window shell's application handle as the core sees it. The core never includes a toolkit
// header: the Qt shell implements this interface, tests pass a fake. Routines that take "the
// optional application handle" take `const AppContext*`, null meaning no window shell.

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace mivra {

class AppContext {
 public:
  virtual ~AppContext() = default;

  // The per-application data directory (not created here), or the shell's error text.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The application's resource directory, or the shell's error text.
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  // Sends an event to every window; a failure to send is ignored.
  virtual void emit_event(std::string_view name, const Json& payload) const = 0;
};

}  // namespace mivra
