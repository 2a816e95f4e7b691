#include "shell/core/command_table.h"

namespace mivra::shell {

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::kText: return "text";
    case ArgType::kBool: return "bool";
    case ArgType::kArray: return "array";
    case ArgType::kTextArray: return "text_array";
    case ArgType::kU16: return "u16";
    case ArgType::kU64: return "u64";
    case ArgType::kAny: return "any";
    case ArgType::kPermissions: return "permissions";
  }
  return "";
}

}  // namespace mivra::shell
