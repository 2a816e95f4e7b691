#pragma once
// The compiled-in application configuration: who the program is and the size of its window.
// The account server's base address (`apiBaseUrl`) lives with the other paths
// (profile/paths.h); the page is in embedded_assets.h.

#include <string_view>

#include "shell/core/window.h"

namespace mivra::shell {

inline constexpr std::string_view kProductName = "MIVRA";
inline constexpr std::string_view kAppVersion = MIVRA_VERSION;
// The window shell's application identifier; the launch agent and the keychain use another name.
inline constexpr std::string_view kAppIdentifier = "com.tremvik.mivra.desktop";

inline constexpr LogicalSize kNormalWindowSize{380, 690};
inline constexpr LogicalSize kNormalWindowMinSize{360, 660};

}  // namespace mivra::shell
