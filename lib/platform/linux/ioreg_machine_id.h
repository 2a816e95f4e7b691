#pragma once
// A stand-in for macOS "ioreg -rd1 -c IOPlatformExpertDevice", the registry entry of the platform
// expert device with the machine's "IOPlatformUUID". Here the UUID is the machine id that systemd
// keeps in /etc/machine-id (32 hexadecimal digits), written as macOS writes its UUIDs: upper case,
// grouped 8-4-4-4-12.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace mivra::platform {

// The UUID for a machine-id file's text (one line of 32 hexadecimal digits), or nothing.
std::optional<std::string> platform_uuid_from_machine_id(std::string_view text);

// The device's entry in ioreg's layout, holding the line `"IOPlatformUUID" = "<uuid>"`.
std::string ioreg_platform_report(std::string_view uuid);

class IoregMachineId {
 public:
  explicit IoregMachineId(std::filesystem::path machine_id);

  // Answers one ioreg call (arguments without the program): "-rd1 -c IOPlatformExpertDevice"
  // only. Anything else, or a machine id that cannot be read, exits 1.
  Result<CommandOutput> run(const std::vector<std::string>& args);

 private:
  std::filesystem::path machine_id_;
};

}  // namespace mivra::platform
