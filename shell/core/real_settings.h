#pragma once
// The program's own outside world: the public endpoints, the installed tunnel helper, the system
// resolver and the platform's command runner. Only the program's start picks these; every
// library routine and every test is handed its settings, so nothing reaches a real endpoint or
// runs a real system tool unless the program itself asked for it.

#include "engine/engine_settings.h"
#include "mcp/tools/agent_endpoints.h"
#include "shell/core/shell_services.h"

namespace mivra::shell {

EngineSettings real_engine_settings();
AgentEndpoints real_agent_endpoints();
// The two above, the block-list hosts and the platform's runner for the desktop's own tools.
ShellSettings real_shell_settings();

}  // namespace mivra::shell
