#include "testing/fake_sing_box/fake_sing_box.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace mivra::testing {

std::string fake_sing_box_path() { return MIVRA_FAKE_SING_BOX_PATH; }

std::vector<FakeSingBoxInvocation> fake_sing_box_invocations(const std::string& record_dir,
                                                             std::size_t skip) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(record_dir, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Names start with a zero-padded wall-clock stamp, so name order is start order.
  std::sort(files.begin(), files.end());
  files.erase(files.begin(),
              files.begin() + static_cast<std::ptrdiff_t>(std::min(skip, files.size())));
  std::vector<FakeSingBoxInvocation> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    FakeSingBoxInvocation invocation;
    invocation.argv = record.value("argv", std::vector<std::string>{});
    invocation.cwd = record.value("cwd", "");
    invocation.pid = record.value("pid", 0);
    invocation.config = record.value("config", nlohmann::json());
    invocation.config_mode = record.value("config_mode", -1);
    invocation.stdout_mode = record.value("stdout_mode", -1);
    out.push_back(std::move(invocation));
  }
  return out;
}

}  // namespace mivra::testing
