#include "shell/core/command_args.h"

#include <stdexcept>

#include "mcp/service/records.h"

namespace mivra::shell {
namespace {

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::kText: return value.is_string();
    case ArgType::kBool: return value.is_boolean();
    case ArgType::kArray: return value.is_array();
    case ArgType::kTextArray:
      if (!value.is_array()) return false;
      for (const Json& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::kU16: return json_port(value).has_value();
    case ArgType::kU64: return json_unsigned(value).has_value();
    case ArgType::kAny: return true;
    case ArgType::kPermissions: return read_record_value<AgentPermissions>(value).ok();
  }
  return false;
}

Error invalid_args(const CommandSpec& command, std::string_view key, std::string_view problem) {
  return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command.name) +
               "`: " + std::string(problem)};
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Status check_arguments(const CommandSpec& command, const Json& args) {
  for (const ArgSpec& arg : command.args) {
    const auto it = args.is_object() ? args.find(arg.key) : args.end();
    if (it == args.end() || it->is_null()) {
      if (arg.optional) continue;
      return invalid_args(command, arg.key, "missing");
    }
    if (!has_type(*it, arg.type))
      return invalid_args(command, arg.key, "expected " + std::string(arg_type_name(arg.type)));
  }
  return Status::success();
}

const Json* CommandArgs::present(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string CommandArgs::text(std::string_view key) const { return value(key).get<std::string>(); }

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Json* found = present(key);
  if (found == nullptr) return std::nullopt;
  return found->get<std::string>();
}

bool CommandArgs::flag(std::string_view key) const { return value(key).get<bool>(); }

std::optional<bool> CommandArgs::optional_flag(std::string_view key) const {
  const Json* found = present(key);
  if (found == nullptr) return std::nullopt;
  return found->get<bool>();
}

const Json::array_t& CommandArgs::array(std::string_view key) const {
  return value(key).get_ref<const Json::array_t&>();
}

std::vector<std::string> CommandArgs::text_array(std::string_view key) const {
  return value(key).get<std::vector<std::string>>();
}

std::optional<std::uint16_t> CommandArgs::optional_u16(std::string_view key) const {
  const Json* found = present(key);
  if (found == nullptr) return std::nullopt;
  return json_port(*found);
}

std::optional<std::uint64_t> CommandArgs::optional_u64(std::string_view key) const {
  const Json* found = present(key);
  if (found == nullptr) return std::nullopt;
  return json_unsigned(*found);
}

std::optional<Json> CommandArgs::optional_value(std::string_view key) const {
  const Json* found = present(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

const Json& CommandArgs::value(std::string_view key) const {
  const Json* found = present(key);
  if (found == nullptr) throw std::logic_error("argument read before it was checked");
  return *found;
}

}  // namespace mivra::shell
