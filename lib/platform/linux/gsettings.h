#pragma once
// The `gsettings` tool, run through a CommandRunner: one key at a time, or a schema with its
// children as `list-recursively` prints them.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/process.h"

namespace mivra::platform::gnome {

inline constexpr std::string_view kGsettingsPath = "/usr/bin/gsettings";

// (schema, key) -> the value as gsettings prints it (GVariant text).
using GsettingsValues = std::map<std::pair<std::string, std::string>, std::string>;

// The lines of `gsettings list-recursively`: "<schema> <key> <value>".
GsettingsValues parse_gsettings_listing(std::string_view text);

class Gsettings {
 public:
  Gsettings(CommandRunner& runner, fs::path tool);

  Result<CommandOutput> run(std::vector<std::string> args);
  Result<std::string> get(std::string_view schema, std::string_view key);
  Status set(std::string_view schema, std::string_view key, std::string value);
  Status reset(std::string_view schema, std::string_view key);
  // Every key of `schema` and its child schemas: as they are now, or the defaults they take
  // when the user has not set them (read through gsettings' memory backend, which holds no
  // user value).
  Result<GsettingsValues> list(std::string_view schema);
  Result<GsettingsValues> list_defaults(std::string_view schema);

 private:
  // The tool's error text when it did not succeed.
  static Result<std::string> output(Result<CommandOutput> out);

  CommandRunner& runner_;
  fs::path tool_;
};

}  // namespace mivra::platform::gnome
