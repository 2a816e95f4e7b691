#include "shell/core/data_folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "base/os_error.h"

namespace mivra::shell {

Result<std::optional<DataFolderLock>> DataFolderLock::take(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kInstanceLockFile;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error{last_os_error_text()};
  // The lock belongs to this open file: a second open, here or in another process, is refused.
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return std::optional<DataFolderLock>{};
    return Error{last_os_error_text()};
  }
  return std::optional<DataFolderLock>{DataFolderLock(std::move(fd))};
}

}  // namespace mivra::shell
