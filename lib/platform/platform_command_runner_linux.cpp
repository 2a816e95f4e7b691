#include "platform/platform_command_runner.h"

#include <unistd.h>

#include "platform/linux/admin_shell.h"
#include "platform/linux/gnome_networksetup.h"
#include "platform/linux/ioreg_machine_id.h"
#include "platform/linux/route_table_nwi.h"
#include "platform/tools.h"

namespace mivra::platform {

struct PlatformCommandRunner::StandIns {
  gnome::Networksetup networksetup;
  AdminShell admin_shell;
  RouteTableNwi scutil;
  IoregMachineId ioreg;
};

PlatformCommandRunner::PlatformCommandRunner(CommandRunner& inner, StandInOptions options)
    : inner_(inner),
      stand_ins_(new StandIns{gnome::Networksetup(inner, std::move(options.gsettings)),
                              AdminShell(inner, options.already_root, std::move(options.pkexec)),
                              RouteTableNwi(std::move(options.route_table)),
                              IoregMachineId(std::move(options.machine_id))}) {}

PlatformCommandRunner::~PlatformCommandRunner() = default;

Result<CommandOutput> PlatformCommandRunner::run(const CommandRequest& request) {
  if (request.program == kNetworksetupPath) return stand_ins_->networksetup.run(request.args);
  if (request.program == kOsascriptPath) return stand_ins_->admin_shell.run(request.args);
  if (request.program == kScutilPath) return stand_ins_->scutil.run(request.args);
  if (request.program == kIoregPath) return stand_ins_->ioreg.run(request.args);
  return inner_.run(request);
}

CommandRunner& platform_command_runner() {
  static PlatformCommandRunner runner(
      system_command_runner(), StandInOptions{fs::path(gnome::kGsettingsPath), ::geteuid() == 0,
                                              "/proc/net/route", "/etc/machine-id"});
  return runner;
}

}  // namespace mivra::platform
