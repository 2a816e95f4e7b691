#pragma once
// A stand-in for macOS "scutil --nwi" (the network information the system routes by), served from
// the kernel's IPv4 routing table: the interfaces holding a default route, lowest metric first,
// appear on the "Network interfaces:" line as scutil prints them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace mivra::platform {

// Interfaces with an active default route in the text of /proc/net/route, lowest metric first,
// each once.
std::vector<std::string> default_route_interfaces(std::string_view route_table);

// The report in scutil's layout for these interfaces.
std::string nwi_report(const std::vector<std::string>& interfaces);

class RouteTableNwi {
 public:
  explicit RouteTableNwi(std::filesystem::path route_table);

  // Answers one scutil call (arguments without the program): "--nwi" only; anything else exits 1.
  // An unreadable routing table reports no interface, as scutil does without a network.
  Result<CommandOutput> run(const std::vector<std::string>& args);

 private:
  std::filesystem::path route_table_;
};

}  // namespace mivra::platform
