#include "platform/linux/gnome_proxy_settings.h"

#include <array>
#include <string_view>

#include "platform/linux/gnome_networksetup.h"

namespace mivra::platform::gnome {
namespace {

struct Setting {
  std::string_view schema;
  std::string_view key;
};

// What the program's proxy may change, in the order it is put back: the mode last, so the
// desktop never switches to a mode before its settings are in place. Only these keys are kept
// (the schema also holds a proxy password, which stays out of the record).
constexpr std::array<Setting, 11> kSettings{{
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.ftp", "host"},
    {"org.gnome.system.proxy.ftp", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy", "mode"},
}};

}  // namespace

ProxySettings::ProxySettings(CommandRunner& runner, fs::path gsettings)
    : gsettings_(runner, std::move(gsettings)) {}

Result<Json> ProxySettings::record() {
  auto now = gsettings_.list(kProxySchema);
  if (!now.ok()) return Error{now.error()};
  auto defaults = gsettings_.list_defaults(kProxySchema);
  if (!defaults.ok()) return Error{defaults.error()};
  Json record = Json::object();
  for (const Setting& setting : kSettings) {
    const std::pair<std::string, std::string> id{setting.schema, setting.key};
    const auto value = now.value().find(id);
    if (value == now.value().end()) continue;  // a key this desktop's schema does not have
    const auto fallback = defaults.value().find(id);
    const bool at_default = fallback != defaults.value().end() && fallback->second == value->second;
    record[id.first][id.second] = at_default ? Json(nullptr) : Json(value->second);
  }
  return record;
}

Status ProxySettings::put_back(const Json& record) {
  Status first_failure;
  for (const Setting& setting : kSettings) {
    const auto schema = record.find(setting.schema);
    if (schema == record.end() || !schema->is_object()) continue;
    const auto value = schema->find(setting.key);
    if (value == schema->end()) continue;
    Status done;
    if (value->is_null()) {
      done = gsettings_.reset(setting.schema, setting.key);
    } else if (value->is_string()) {
      done = gsettings_.set(setting.schema, setting.key, value->get<std::string>());
    } else {
      continue;
    }
    if (!done.ok() && first_failure.ok()) first_failure = std::move(done);
  }
  return first_failure;
}

}  // namespace mivra::platform::gnome
