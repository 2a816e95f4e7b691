#pragma once
// The command runner the engine uses for outside tools. It takes the macOS command lines as they
// are written at the call sites. On macOS it hands every call to the real tool; elsewhere it
// serves the macOS-only tools with local stand-ins (see linux/) and passes the rest through.

#include <filesystem>
#include <memory>

#include "base/process.h"

namespace mivra::platform {

namespace fs = std::filesystem;

// Settings of the stand-ins (ignored on macOS, where the real tools run).
struct StandInOptions {
  fs::path gsettings = "/usr/bin/gsettings";
  // Administrator commands run through /bin/sh directly when already root, else through pkexec.
  bool already_root = false;
  // The kernel's IPv4 routing table, where scutil's default interface is read.
  fs::path route_table = "/proc/net/route";
  // The machine id, which stands for ioreg's platform UUID.
  fs::path machine_id = "/etc/machine-id";
  // polkit's client, which shows the administrator prompt.
  fs::path pkexec = "/usr/bin/pkexec";
};

class PlatformCommandRunner final : public CommandRunner {
 public:
  // `inner` starts real processes (the stand-ins' own tools included); it must outlive this.
  explicit PlatformCommandRunner(CommandRunner& inner, StandInOptions options = {});
  ~PlatformCommandRunner() override;

  Result<CommandOutput> run(const CommandRequest& request) override;

 private:
  struct StandIns;
  CommandRunner& inner_;
  std::unique_ptr<StandIns> stand_ins_;
};

// The process-wide runner: a PlatformCommandRunner over the system's process runner, with the
// stand-ins' defaults and `already_root` taken from the effective user id.
CommandRunner& platform_command_runner();

}  // namespace mivra::platform
