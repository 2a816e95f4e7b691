#include "platform/executable_path.h"

#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/os_error.h"

namespace mivra::platform {

Result<std::filesystem::path> current_executable_path() {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return Error{os_error_text(ENAMETOOLONG)};
  buffer.resize(buffer.find('\0'));
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical(buffer, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return exe;
}

}  // namespace mivra::platform
