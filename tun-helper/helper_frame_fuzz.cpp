// Fuzz target for the tunnel helper's frame vetting. The input is a configuration, framed as the
// client frames it. A frame the helper accepts, read as sing-box reads it (comments stripped,
// escapes decoded, keys matched without regard to case), holds no forbidden key at any depth.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "helper_rules.h"
#include "testing/fuzz_check.h"

namespace {

constexpr const char* kForbiddenKeys[] = {
    "ech", "acme", "pprof", "output", "clash_api", "v2ray_api", "cache_file", "external_ui",
};

// A key as sing-box's decoder matches it: ASCII letters and the two non-ASCII letters that fold
// onto ASCII ones (the Kelvin sign, the long s) compared in lower case.
std::string folded(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 3, "\u212a") == 0) {
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\u017f") == 0) {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(key[i] >= 'A' && key[i] <= 'Z' ? key[i] - 'A' + 'a' : key[i]);
    }
  }
  return out;
}

bool forbidden(const std::string& key) {
  const std::string name = folded(key);
  for (const char* word : kForbiddenKeys) {
    if (name == word) return true;
  }
  return name.ends_with("_path") || name.ends_with("_directory");
}

void require_no_forbidden_key(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      mivra::fuzz::require(!forbidden(key), "an accepted frame holds no forbidden key");
      require_no_forbidden_key(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) require_no_forbidden_key(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tun_helper;
  const unsigned char header[4] = {
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  const std::uint32_t length = frame_length(header);
  mivra::fuzz::require(length == size, "the frame header carries the configuration's length");
  if (!frame_length_valid(length)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  if (json_config_safe(text, length) != 0) return 0;
  const auto config = nlohmann::json::parse(text, text + length, nullptr, false, true);
  if (!config.is_discarded()) require_no_forbidden_key(config);
  return 0;
}
