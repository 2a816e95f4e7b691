#pragma once
// The `gsettings` tool, run through a CommandRunner, one key at a time.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace mivra::platform::gnome {

inline constexpr std::string_view kGsettingsPath = "/usr/bin/gsettings";

class Gsettings {
 public:
  Gsettings(CommandRunner& runner, fs::path tool);

  Result<CommandOutput> run(std::vector<std::string> args);
  Result<std::string> get(std::string_view schema, std::string_view key);
  Status set(std::string_view schema, std::string_view key, std::string value);
  Status reset(std::string_view schema, std::string_view key);

 private:
  // The tool's error text when it did not succeed.
  static Result<std::string> output(Result<CommandOutput> out);

  CommandRunner& runner_;
  fs::path tool_;
};

}  // namespace mivra::platform::gnome
