#include "shell/core/device_fingerprint.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/tools.h"

namespace mivra::shell {
namespace {

bool is_uuid_character(char c) { return is_ascii_hex_digit(c) || c == '-'; }

}  // namespace

std::optional<std::string> platform_uuid_in_ioreg_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    // `"IOPlatformUUID" = "<uuid>"`: the value is the fourth piece between double quotes.
    std::size_t start = 0;
    for (int piece = 0; piece < 3; ++piece) {
      start = line.find('"', start);
      if (start == std::string_view::npos) return std::nullopt;
      ++start;
    }
    const std::string uuid =
        ascii_lower(trim_white_space(line.substr(start, line.find('"', start) - start)));
    if (uuid.size() < 16 || uuid.size() > 128 ||
        !std::all_of(uuid.begin(), uuid.end(), is_uuid_character))
      return std::nullopt;
    return uuid;
  }
  return std::nullopt;
}

std::optional<std::string> device_fingerprint(CommandRunner& runner) {
  CommandRequest request;
  request.program = platform::kIoregPath;
  request.args = {"-rd1", "-c", "IOPlatformExpertDevice"};
  auto ran = runner.run(request);
  if (!ran.ok() || !ran.value().status.success()) return std::nullopt;
  const auto uuid = platform_uuid_in_ioreg_output(ran.value().stdout_text);
  if (!uuid) return std::nullopt;
  return sha256_hex(std::string(kDevicePrefix) + "macos:" + *uuid);
}

}  // namespace mivra::shell
