#pragma once
// One program per user and data folder. The start that holds the folder's lock (data_folder_lock.h)
// listens on a local socket in the folder (private to the user) and acknowledges each request to
// show its window; a later start finds the lock held, asks the first to show its window and
// leaves without touching anything of it. An instance that is ending has stopped listening: a
// start meanwhile waits for it to let go of the lock and then runs itself.

#include <QLocalServer>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.h"
#include "shell/core/data_folder_lock.h"

namespace mivra::shell::qt {

// The folder's lock for this start, or nothing once the instance holding it has acknowledged the
// request to show its window. The lock's own error, or a text saying that the other instance
// neither answered nor ended in time.
Result<std::optional<DataFolderLock>> take_folder_or_show_running(
    const std::filesystem::path& data_dir);

class InstanceServer {
 public:
  // Listens for later starts; `show_window` runs on the main thread for each.
  InstanceServer(const std::filesystem::path& data_dir, std::function<void()> show_window);

  // Stops listening as the program begins to end: a later start no longer gets an answer.
  void close();

 private:
  QLocalServer server_;
};

}  // namespace mivra::shell::qt
