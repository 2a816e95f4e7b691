#pragma once
// A stand-in for "/usr/bin/osascript -e 'do shell script "..." with administrator privileges'":
// the shell command inside the script runs through pkexec (which shows the desktop's
// authentication prompt), or through /bin/sh directly when the program already runs as root.
// Without pkexec the call is an error that names it and the package that brings it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace mivra::platform {

inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

// The shell command of `do shell script "<escaped>" with administrator privileges`, with the
// AppleScript string escapes (\\ and \") undone; nothing for any other script.
std::optional<std::string> decode_administrator_script(std::string_view script);

class AdminShell {
 public:
  AdminShell(CommandRunner& runner, bool already_root,
             std::filesystem::path pkexec = std::filesystem::path(kPkexecPath));

  // Answers one osascript call (arguments without the program). Scripts other than an
  // administrator shell command are refused with exit status 1.
  Result<CommandOutput> run(const std::vector<std::string>& args);

 private:
  CommandRunner& runner_;
  bool already_root_;
  std::filesystem::path pkexec_;
};

}  // namespace mivra::platform
