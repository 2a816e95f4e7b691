#pragma once
// The name of the operating system this program was built for.

#include <string_view>

namespace mivra::platform {

// "linux" or "macos": the platform the page, the diagnostics and the agents are told runs.
std::string_view platform_name();

}  // namespace mivra::platform
