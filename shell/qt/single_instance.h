#pragma once
// One program per user and data folder. The start that holds the folder's lock (data_folder_lock.h)
// listens on a local socket in the folder (private to the user); a later start finds the lock
// held, asks the first to show its window and leaves without touching anything of it.

#include <QLocalServer>

#include <filesystem>
#include <functional>

namespace mivra::shell::qt {

// True when the instance holding the folder answered (waiting a while for one still starting)
// and was asked to show its window.
bool ask_running_instance_to_show(const std::filesystem::path& data_dir);

class InstanceServer {
 public:
  // Listens for later starts; `show_window` runs on the main thread for each.
  InstanceServer(const std::filesystem::path& data_dir, std::function<void()> show_window);

 private:
  QLocalServer server_;
};

}  // namespace mivra::shell::qt
