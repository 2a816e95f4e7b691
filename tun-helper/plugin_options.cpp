#include "plugin_options.h"

#include <cstdint>
#include <span>

namespace tun_helper {

namespace {

// How an option's value must look.
enum class Value {
  kChoice,  // one of the option's two words
  kText,    // any text without control characters
  kFlag,    // no value: the option's presence is what counts
  kCount,   // one to four decimal digits
};

struct Option {
  std::string_view key;
  Value value;
  std::string_view choices[2] = {};
};

struct Plugin {
  std::string_view name;
  std::span<const Option> options;
};

// The options sing-box's own plugins read, less the ones naming a file
// ("cert") or carrying a certificate ("certRaw").
constexpr Option kObfsLocalOptions[] = {
    {"obfs", Value::kChoice, {"http", "tls"}},
    {"obfs-host", Value::kText},
};
constexpr Option kV2rayPluginOptions[] = {
    {"mode", Value::kChoice, {"websocket", "quic"}},
    {"host", Value::kText},
    {"path", Value::kText},
    {"tls", Value::kFlag},
    {"mux", Value::kCount},
};
constexpr Plugin kPlugins[] = {
    {"obfs-local", kObfsLocalOptions},
    {"v2ray-plugin", kV2rayPluginOptions},
};

const Plugin* plugin_named(std::string_view name) {
  for (const Plugin& plugin : kPlugins) {
    if (plugin.name == name) return &plugin;
  }
  return nullptr;
}

// One key or value as sing-box reads it, from `*at` up to the first
// terminator that no backslash takes; false when a lone backslash ends the text.
bool read_part(std::string_view text, size_t* at, std::string_view terminators, char* out,
               size_t* size) {
  *size = 0;
  for (; *at < text.size() && terminators.find(text[*at]) == std::string_view::npos; ++*at) {
    if (text[*at] == '\\' && ++*at == text.size()) return false;
    out[(*size)++] = text[*at];
  }
  return true;
}

bool printable(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool value_allowed(const Option& option, const std::string_view* value) {
  switch (option.value) {
    case Value::kChoice:
      return value != nullptr && (*value == option.choices[0] || *value == option.choices[1]);
    case Value::kText: return value != nullptr && printable(*value);
    case Value::kFlag: return value == nullptr;
    case Value::kCount:
      return value != nullptr && !value->empty() && value->size() <= 4 &&
             value->find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool plugin_allowed(std::string_view plugin, std::string_view options) {
  const Plugin* chosen = plugin_named(plugin);
  if (chosen == nullptr || options.size() > kMaxPluginOptionsSize) return false;
  char key[kMaxPluginOptionsSize];
  char value[kMaxPluginOptionsSize];
  uint32_t seen = 0;
  size_t at = 0;
  while (at < options.size()) {
    size_t key_size = 0;
    size_t value_size = 0;
    if (!read_part(options, &at, "=;", key, &key_size)) return false;
    const bool has_value = at < options.size() && options[at] == '=';
    if (has_value && !read_part(options, &++at, ";", value, &value_size)) return false;
    ++at;  // the semicolon
    const std::string_view name(key, key_size);
    const std::string_view text(value, value_size);
    size_t i = 0;
    while (i < chosen->options.size() && chosen->options[i].key != name) ++i;
    if (i == chosen->options.size() || (seen & (uint32_t{1} << i)) != 0 ||
        !value_allowed(chosen->options[i], has_value ? &text : nullptr)) {
      return false;
    }
    seen |= uint32_t{1} << i;
  }
  return true;
}

}  // namespace tun_helper
