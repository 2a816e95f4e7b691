#pragma once
// The desktop program from start to exit: the web engine's environment, the window, the tray, the
// page bridge, start-up, the event loop and the exit routine.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "shell/core/shell_services.h"

namespace mivra::shell::qt {

// The web engine's own flags, the same in every window the program opens.
inline constexpr char kEngineFlags[] =
    "--disable-background-timer-throttling --disable-renderer-backgrounding";

struct ShellOptions {
  std::optional<std::filesystem::path> data_dir;      // default: under the user's data folder
  std::optional<std::filesystem::path> resource_dir;  // default: "resources" beside the program
  ShellSettings settings;
  // The web engine's debugging port on 127.0.0.1; only the test program sets it.
  std::optional<std::uint16_t> devtools_port;
};

// Runs the program; the process's exit code.
int run(int argc, char** argv, const ShellOptions& options);

}  // namespace mivra::shell::qt
