#pragma once
// An application handle for tests: fixed directories and a record of the events sent.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "profile/app_context.h"

namespace mivra::testing {

class FakeAppContext final : public AppContext {
 public:
  struct SentEvent {
    std::string name;
    Json payload;
  };

  FakeAppContext(std::filesystem::path data_dir, std::filesystem::path resource_dir)
      : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  Result<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  void emit_event(std::string_view name, const Json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }

  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  mutable std::vector<SentEvent> events_;
};

}  // namespace mivra::testing
