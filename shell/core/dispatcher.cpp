#include "shell/core/dispatcher.h"

#include <exception>
#include <string>

#include "shell/core/command_args.h"
#include "shell/core/command_bodies.h"
#include "shell/core/command_table.h"

namespace mivra::shell {
namespace {

Error failure(std::string_view command, std::string_view what) {
  return Error{"command `" + std::string(command) + "` failed: " + std::string(what)};
}

Result<Json> run_command(ShellServices& services, const CommandSpec& command, CommandBody body,
                         const Json& args, ShellWindow* window) {
  try {
    if (auto checked = check_arguments(command, args); !checked.ok()) return Error{checked.error()};
    const CommandArgs reader(args);
    return body(services, CommandCall{reader, window});
  } catch (const std::exception& e) {
    return failure(command.name, e.what());
  } catch (...) {
    return failure(command.name, "unknown error");
  }
}

}  // namespace

bool CommandDispatcher::dispatch(std::string_view name, const Json& args, ShellWindow& window,
                                 Reply reply) {
  const CommandSpec* command = find_command(name);
  const CommandBody body = command != nullptr ? find_body(name) : nullptr;
  if (body == nullptr) {
    reply(Error{command_not_found_text(name)});
    return false;
  }
  if (command->kind == CommandKind::kSync) {
    reply(run_command(services_, *command, body, args, &window));
    return true;
  }
  try {
    workers_.spawn([this, command, body, args, reply] {
      reply(run_command(services_, *command, body, args, nullptr));
    });
  } catch (const std::exception& e) {
    reply(failure(command->name, e.what()));
  }
  return true;
}

}  // namespace mivra::shell
