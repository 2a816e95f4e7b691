#pragma once
// The bodies of the page's commands, each a short route to the routine that does the work (the
// profile store, the connection engine, the window, tray and login item, the agent service).

#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/core/command_args.h"
#include "shell/core/shell_services.h"
#include "shell/core/window.h"

namespace mivra::shell {

struct CommandCall {
  const CommandArgs& args;  // checked against the command's declaration
  ShellWindow* window;      // the calling window for synchronous commands; null on workers
};

using CommandBody = Result<Json> (*)(ShellServices& services, const CommandCall& call);

// The body of the command with exactly this name, or null.
CommandBody find_body(std::string_view name);
// The names of every body, in table order.
std::vector<std::string_view> body_names();

}  // namespace mivra::shell
