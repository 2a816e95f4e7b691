#pragma once
// One program per user and data folder. The first start listens on a local socket in its data
// folder (private to the user); a later start finds it, asks it to show its window and leaves
// without touching anything of the first one.

#include <QLocalServer>

#include <filesystem>
#include <functional>

namespace mivra::shell::qt {

// True when another instance answered and was asked to show its window.
bool ask_running_instance_to_show(const std::filesystem::path& data_dir);

class InstanceServer {
 public:
  // Listens for later starts; `show_window` runs on the main thread for each.
  InstanceServer(const std::filesystem::path& data_dir, std::function<void()> show_window);

 private:
  QLocalServer server_;
};

}  // namespace mivra::shell::qt
