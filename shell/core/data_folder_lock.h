#pragma once
// One running program per data folder. The first start takes an exclusive lock on "instance.lock"
// in the folder before it touches anything there, and holds it until the process ends (the system
// lets go of it with the process, also after a crash). A start that finds the lock held leaves
// the folder alone: it may neither clear the first one's files nor take over its socket.

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace mivra::shell {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

class DataFolderLock {
 public:
  // The lock, or nothing when another process (or another holder in this one) has it. A file
  // that cannot be opened or locked answers the system's error text.
  static Result<std::optional<DataFolderLock>> take(const std::filesystem::path& data_dir);

 private:
  explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace mivra::shell
