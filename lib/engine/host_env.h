#pragma once
// The handle through which the agent service and its tools reach the desktop process: the
// application handle, the app data directory and the one shared desktop state.

#include <filesystem>

#include "base/result.h"
#include "engine/connection.h"
#include "profile/app_context.h"

namespace mivra {

struct HostEnv {
  const AppContext* app = nullptr;  // always set when made by `make_host_env`
  std::filesystem::path data_dir;
  DesktopState state;
};

// Resolves (and creates) the app data directory; its error text is answered unchanged. Takes no
// lock; any thread may call it.
Result<HostEnv> make_host_env(const AppContext& app, const DesktopState& state);

}  // namespace mivra
