#include "platform/linux/ioreg_machine_id.h"

#include <cctype>

#include "base/files.h"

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
  if (text.size() != 32) return std::nullopt;
  std::string uuid;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += static_cast<char>(std::toupper(c));
  }
  return uuid;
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
