#pragma once
// The application handle the core sees: the data and resource folders, and events for the page,
// which may be sent from any thread and reach the page on the main thread.

#include <filesystem>
#include <functional>
#include <string>

#include "profile/app_context.h"
#include "shell/qt/main_thread.h"

namespace mivra::shell::qt {

class QtAppContext final : public AppContext {
 public:
  using EventSink = std::function<void(const std::string& name, const Json& payload)>;

  QtAppContext(std::filesystem::path data_dir, std::filesystem::path resource_dir,
               MainThreadQueue& main_thread)
      : data_dir_(std::move(data_dir)),
        resource_dir_(std::move(resource_dir)),
        main_thread_(main_thread) {}

  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  Result<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  void emit_event(std::string_view name, const Json& payload) const override;

  // Main thread only: where events go from now on (nothing: they are dropped).
  void set_event_sink(EventSink sink) { sink_ = std::move(sink); }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path resource_dir_;
  MainThreadQueue& main_thread_;
  EventSink sink_;
};

}  // namespace mivra::shell::qt
