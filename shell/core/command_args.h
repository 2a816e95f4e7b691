#pragma once
// A page call's JSON arguments: checked against the command's declared arguments, then read with
// their types. The texts are those the page's test shell gives, so the page sees the same errors
// in its tests and in the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/core/command_table.h"

namespace mivra::shell {

// "command <name> not found".
std::string command_not_found_text(std::string_view name);

// Takes the declared arguments in order; the first that is missing or null where it may not be
// ("invalid args `key` for command `name`: missing") or of the wrong type ("...: expected <type>")
// is the error. Keys the command does not declare are ignored.
Status check_arguments(const CommandSpec& command, const Json& args);

// Reads the arguments of a call that passed `check_arguments`. An optional argument that is
// missing or null reads as nothing.
class CommandArgs {
 public:
  explicit CommandArgs(const Json& args) : args_(args) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  const Json::array_t& array(std::string_view key) const;
  std::vector<std::string> text_array(std::string_view key) const;
  std::optional<std::uint16_t> optional_u16(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  // `any` and `permissions` arguments, as sent.
  std::optional<Json> optional_value(std::string_view key) const;
  const Json& value(std::string_view key) const;

 private:
  const Json* present(std::string_view key) const;
  const Json& args_;
};

}  // namespace mivra::shell
