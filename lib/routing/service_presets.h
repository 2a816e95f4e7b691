#pragma once
// Service presets: named, verified domain-suffix lists of well-known services, so a rule can name
// a service instead of guessing its domains. They come from one manifest compiled into the
// program; every consumer loads the list from it afresh.

#include <string_view>
#include <vector>

#include "routing/policy_records.h"

namespace mivra {

// The manifest compiled into the program (UTF-8 JSON).
std::string_view service_preset_manifest();

// The presets of a manifest: `presets` as an array in its order, or as an object in ascending
// byte order of its member names. A preset that does not read is skipped; a manifest that does
// not parse, or whose `presets` is neither, gives none. Never fails.
std::vector<ServicePreset> load_service_presets_from_json(std::string_view manifest);

}  // namespace mivra
