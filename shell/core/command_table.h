#pragma once
// The page's commands and events, generated at build time from ui/commands.json, the one place
// they are declared: the page, its test shell and this dispatcher all read that file.

#include <span>
#include <string_view>

namespace mivra::shell {

// The JSON types an argument may have (the "types" of ui/commands.json).
enum class ArgType {
  kText,         // string
  kBool,         // true or false
  kArray,        // array of any values
  kTextArray,    // array of strings
  kU16,          // unsigned 16-bit integer
  kU64,          // unsigned 64-bit integer
  kAny,          // any value
  kPermissions,  // object with the five agent permission booleans
};

// Where a command runs: on the caller's thread before the dispatcher returns, or on a worker.
enum class CommandKind { kSync, kAsync };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;  // may be missing or null
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::span<const ArgSpec> args;  // in the order they are taken
};

struct EventSpec {
  std::string_view name;
  std::span<const std::string_view> payload_keys;
};

std::span<const CommandSpec> command_table();
std::span<const EventSpec> event_table();

// The command with exactly this name (case-sensitive), or null.
const CommandSpec* find_command(std::string_view name);

// The name the type has in ui/commands.json ("text", "u16", ...).
std::string_view arg_type_name(ArgType type);

}  // namespace mivra::shell
