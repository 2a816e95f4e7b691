#include "platform/linux/route_table_nwi.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace mivra::platform {
namespace {

constexpr unsigned kRouteUp = 0x0001;  // RTF_UP

bool parse_hex(std::string_view text, unsigned& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_decimal(std::string_view text, unsigned& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::string> default_route_interfaces(std::string_view route_table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
  std::vector<std::pair<unsigned, std::string>> found;
  std::size_t at = 0;
  bool header = true;
  while (at < route_table.size()) {
    const std::size_t end = route_table.find('\n', at);
    const std::string_view line =
        route_table.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? route_table.size() : end + 1;
    if (std::exchange(header, false)) continue;
    const auto fields = blank_separated_fields(line);
    if (fields.size() < 8) continue;
    unsigned destination = 0, flags = 0, metric = 0, mask = 0;
    if (!parse_hex(fields[1], destination) || !parse_hex(fields[3], flags) ||
        !parse_decimal(fields[6], metric) || !parse_hex(fields[7], mask))
      continue;
    if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) continue;
    found.emplace_back(metric, std::string(fields[0]));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> interfaces;
  for (auto& [metric, name] : found) {
    if (std::find(interfaces.begin(), interfaces.end(), name) == interfaces.end())
      interfaces.push_back(std::move(name));
  }
  return interfaces;
}

std::string nwi_report(const std::vector<std::string>& interfaces) {
  std::ostringstream out;
  out << "Network information\n\nIPv4 network interface information\n";
  if (interfaces.empty()) out << "   No IPv4 states found\n";
  for (const auto& name : interfaces) out << "     " << name << " : flags      : 0x1 (IPv4)\n";
  out << "\nIPv6 network interface information\n   No IPv6 states found\n";
  if (!interfaces.empty()) {
    out << "\nNetwork interfaces:";
    for (const auto& name : interfaces) out << ' ' << name;
    out << '\n';
  }
  return out.str();
}

RouteTableNwi::RouteTableNwi(std::filesystem::path route_table)
    : route_table_(std::move(route_table)) {}

Result<CommandOutput> RouteTableNwi::run(const std::vector<std::string>& args) {
  CommandOutput output;
  if (args != std::vector<std::string>{"--nwi"}) {
    output.status.code = 1;
    output.stderr_text = "scutil: only --nwi is served here\n";
    return output;
  }
  auto table = read_file(route_table_);
  output.status.code = 0;
  output.stdout_text =
      nwi_report(table.ok() ? default_route_interfaces(table.value()) : std::vector<std::string>{});
  return output;
}

}  // namespace mivra::platform
