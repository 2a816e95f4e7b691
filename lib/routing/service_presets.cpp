#include "routing/service_presets.h"

#include <cstddef>

#include "base/json.h"
#include "base/json_record.h"

namespace mivra {

extern const unsigned char kServicePresetManifestData[];
extern const std::size_t kServicePresetManifestSize;

std::string_view service_preset_manifest() {
  return {reinterpret_cast<const char*>(kServicePresetManifestData), kServicePresetManifestSize};
}

std::vector<ServicePreset> load_service_presets_from_json(std::string_view manifest) {
  const std::optional<Json> document = parse_json(manifest);
  if (!document || !document->is_object()) return {};
  const auto presets = document->find("presets");
  if (presets == document->end() || !(presets->is_array() || presets->is_object())) return {};
  std::vector<ServicePreset> loaded;
  // An object's members iterate in ascending byte order of their names.
  for (const Json& entry : *presets) {
    auto preset = read_record_value<ServicePreset>(entry);
    if (preset.ok()) loaded.push_back(std::move(preset).value());
  }
  return loaded;
}

}  // namespace mivra
