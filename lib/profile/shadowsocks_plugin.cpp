#include "profile/shadowsocks_plugin.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <vector>

namespace mivra {
namespace {

constexpr std::size_t kMaxOptionsBytes = 512;

// How a kept option's value must look.
enum class Value {
  kChoice,  // one of the option's two words
  kText,    // any text without control characters
  kFlag,    // its presence is what counts: written without a value
  kCount,   // one to four decimal digits
};

struct Option {
  std::string_view key;
  Value value;
  std::array<std::string_view, 2> choices = {};
};

struct Plugin {
  std::string_view name;
  std::span<const Option> options;
};

// The options sing-box's own plugins read, less the ones naming a file ("cert") or carrying a
// certificate ("certRaw").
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
  const auto found = std::ranges::find(kPlugins, name, &Plugin::name);
  return found == std::end(kPlugins) ? nullptr : &*found;
}

// One option as sing-box reads it: an option without "=" has the value "1".
struct Item {
  std::string key;
  std::string value;
};

// A key or value from `at` up to the first terminator that no backslash takes; nothing when a
// lone backslash ends the text.
std::optional<std::string> read_part(std::string_view text, std::size_t& at,
                                     std::string_view terminators) {
  std::string part;
  for (; at < text.size() && terminators.find(text[at]) == std::string_view::npos; ++at) {
    if (text[at] == '\\' && ++at == text.size()) return std::nullopt;
    part += text[at];
  }
  return part;
}

std::optional<std::vector<Item>> read_items(std::string_view text) {
  std::vector<Item> items;
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<std::string> key = read_part(text, at, "=;");
    if (!key || key->empty()) return std::nullopt;
    Item item{std::move(*key), "1"};
    if (at < text.size() && text[at] == '=') {
      std::optional<std::string> value = read_part(text, ++at, ";");
      if (!value) return std::nullopt;
      item.value = std::move(*value);
    }
    ++at;  // the semicolon
    items.push_back(std::move(item));
  }
  return items;
}

bool printable(std::string_view text) {
  return std::ranges::none_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool value_allowed(const Option& option, std::string_view value) {
  switch (option.value) {
    case Value::kChoice: return std::ranges::find(option.choices, value) != option.choices.end();
    case Value::kText: return printable(value);
    case Value::kFlag: return true;
    case Value::kCount:
      return !value.empty() && value.size() <= 4 &&
             value.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// A value as SIP003 text: its semicolons and backslashes escaped.
void append_value(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == ';' || c == '\\') out += '\\';
    out += c;
  }
}

}  // namespace

bool is_supported_plugin(std::string_view plugin) { return plugin_named(plugin) != nullptr; }

std::optional<std::string> kept_plugin_options(std::string_view plugin, std::string_view options) {
  const Plugin* chosen = plugin_named(plugin);
  const std::optional<std::vector<Item>> items = read_items(options);
  if (chosen == nullptr || !items) return std::nullopt;
  std::string kept;
  std::set<std::string> seen;
  for (const Item& item : *items) {
    if (!seen.insert(item.key).second) continue;  // sing-box reads only the first
    const auto option = std::ranges::find(chosen->options, item.key, &Option::key);
    if (option == chosen->options.end() || !value_allowed(*option, item.value)) continue;
    if (!kept.empty()) kept += ';';
    kept += option->key;
    if (option->value != Value::kFlag) {
      kept += '=';
      append_value(kept, item.value);
    }
  }
  if (kept.size() > kMaxOptionsBytes) return std::nullopt;
  return kept;
}

}  // namespace mivra
