#include "platform/executable_path.h"

#include "base/os_error.h"

namespace mivra::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{os_error_text(ec.value())};
  return exe;
}

}  // namespace mivra::platform
