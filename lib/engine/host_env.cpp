#include "engine/host_env.h"

#include "profile/paths.h"

namespace mivra {

Result<HostEnv> make_host_env(const AppContext& app, const DesktopState& state) {
  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  return HostEnv{&app, std::move(data_dir).value(), state};
}

}  // namespace mivra
