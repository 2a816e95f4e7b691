#pragma once
// Start at login: one file whose existence is the setting. On macOS a per-user launch agent
// (a property list in ~/Library/LaunchAgents), on a Linux desktop an XDG autostart entry (a
// desktop entry in ~/.config/autostart). The file takes effect at the next login; nothing is
// loaded or unloaded now.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mivra::shell {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Body of `get_startup_enabled`; false on any failure.
  virtual bool enabled() const = 0;
  // Body of `set_startup_enabled`.
  virtual Status set_enabled(bool enabled) = 0;
};

// The entry as a file: `file` is where it lives and `contents` what it holds (either may be the
// error that locating it gave). Writing replaces the file by rename of its ".tmp" sibling.
class FileLoginItem final : public LoginItem {
 public:
  FileLoginItem(Result<std::filesystem::path> file, Result<std::string> contents);

  bool enabled() const override;
  Status set_enabled(bool enabled) override;

 private:
  Result<std::filesystem::path> file_;
  Result<std::string> contents_;
};

// The launch agent's property list for an executable path (invalid UTF-8 replaced, then escaped
// for XML).
std::string launch_agent_plist(std::string_view executable_path);

// The autostart desktop entry for an executable path. Its Exec value double-quotes the path and
// escapes it the way desktop-entry readers unquote it, so no character of it can act as a field
// code, a second argument or a new line of the file.
std::string autostart_desktop_entry(std::string_view executable_path);

// This platform's entry for the running executable.
std::unique_ptr<LoginItem> system_login_item();

}  // namespace mivra::shell
