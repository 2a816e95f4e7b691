#pragma once
// The running kernel's platform name as the program spells it, read from uname(2) so that tests
// do not take it from the code they check.

#include <sys/utsname.h>

#include <string>

namespace mivra::testing {

inline std::string running_platform_name() {
  utsname names{};
  if (uname(&names) != 0) return "";
  const std::string system = names.sysname;
  if (system == "Linux") return "linux";
  if (system == "Darwin") return "macos";
  return system;
}

}  // namespace mivra::testing
