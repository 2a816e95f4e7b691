#include "engine/engine_settings.h"

namespace mivra {

const EngineSettings& default_engine_settings() {
  static const EngineSettings settings;
  return settings;
}

}  // namespace mivra
