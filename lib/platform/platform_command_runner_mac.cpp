#include "platform/platform_command_runner.h"

namespace mivra::platform {

// The real tools exist here: nothing is served in their place.
struct PlatformCommandRunner::StandIns {};

PlatformCommandRunner::PlatformCommandRunner(CommandRunner& inner, StandInOptions /*options*/)
    : inner_(inner) {}

PlatformCommandRunner::~PlatformCommandRunner() = default;

Result<CommandOutput> PlatformCommandRunner::run(const CommandRequest& request) {
  return inner_.run(request);
}

CommandRunner& platform_command_runner() {
  static PlatformCommandRunner runner(system_command_runner());
  return runner;
}

}  // namespace mivra::platform
