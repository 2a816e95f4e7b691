#include "platform/linux/ioreg_machine_id.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"

namespace mivra::platform {
namespace {

CommandOutput failed(std::string message) {
  CommandOutput output;
  output.status.code = 1;
  output.stderr_text = "ioreg: " + std::move(message) + "\n";
  return output;
}

}  // namespace

std::optional<std::string> platform_uuid_from_machine_id(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_ascii_hex_digit))
    return std::nullopt;
  const std::string hex = ascii_upper(text);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string ioreg_platform_report(std::string_view uuid) {
  return "+-o Linux  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, "
         "busy 0 (0 ms), retain 1>\n"
         "    {\n"
         "      \"IOPlatformSerialNumber\" = \"\"\n"
         "      \"IOPlatformUUID\" = \"" +
         std::string(uuid) +
         "\"\n"
         "      \"manufacturer\" = <\"Linux\">\n"
         "    }\n";
}

IoregMachineId::IoregMachineId(std::filesystem::path machine_id)
    : machine_id_(std::move(machine_id)) {}

Result<CommandOutput> IoregMachineId::run(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-rd1", "-c", "IOPlatformExpertDevice"})
    return failed("only -rd1 -c IOPlatformExpertDevice is served here");
  auto text = read_file(machine_id_);
  if (!text.ok()) return failed(machine_id_.string() + ": " + text.error());
  const auto uuid = platform_uuid_from_machine_id(text.value());
  if (!uuid) return failed(machine_id_.string() + ": not a machine id");
  CommandOutput output;
  output.status.code = 0;
  output.stdout_text = ioreg_platform_report(*uuid);
  return output;
}

}  // namespace mivra::platform
