#include "platform/platform_name.h"

namespace mivra::platform {

std::string_view platform_name() { return "macos"; }

}  // namespace mivra::platform
