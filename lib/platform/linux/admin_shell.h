#pragma once
// A stand-in for "/usr/bin/osascript -e 'do shell script "..." with administrator privileges'":
// the shell command inside the script runs through pkexec (which shows the desktop's
// authentication prompt), or through /bin/sh directly when the program already runs as root.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace mivra::platform {

// The shell command of `do shell script "<escaped>" with administrator privileges`, with the
// AppleScript string escapes (\\ and \") undone; nothing for any other script.
std::optional<std::string> decode_administrator_script(std::string_view script);

class AdminShell {
 public:
  AdminShell(CommandRunner& runner, bool already_root);

  // Answers one osascript call (arguments without the program). Scripts other than an
  // administrator shell command are refused with exit status 1.
  Result<CommandOutput> run(const std::vector<std::string>& args);

 private:
  CommandRunner& runner_;
  bool already_root_;
};

}  // namespace mivra::platform
