#pragma once
// Where the running program's executable is.

#include <filesystem>

#include "base/result.h"

namespace mivra::platform {

// The absolute path of the running executable; the operating system's message when it cannot
// be found.
Result<std::filesystem::path> current_executable_path();

}  // namespace mivra::platform
