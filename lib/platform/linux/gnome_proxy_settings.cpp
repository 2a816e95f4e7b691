#include "platform/linux/gnome_proxy_settings.h"

#include <array>
#include <string_view>

#include "platform/linux/gio_settings.h"
#include "platform/linux/gnome_networksetup.h"
#include "platform/system_texts.h"

namespace mivra::platform::gnome {
namespace {

struct Setting {
  std::string_view schema;
  std::string_view key;
  // The program cannot point the desktop at itself without changing it.
  bool needed;
};

// What the program's proxy changes, in the order it is put back: the mode last, so the desktop
// never switches to a mode before its settings are in place. The PAC URL and the FTP proxy are
// never changed, and so never put back; the schema's proxy password stays out of the record.
constexpr std::array<Setting, 8> kSettings{{
    {"org.gnome.system.proxy.http", "host", true},
    {"org.gnome.system.proxy.http", "port", true},
    {"org.gnome.system.proxy.https", "host", true},
    {"org.gnome.system.proxy.https", "port", true},
    {"org.gnome.system.proxy.socks", "host", true},
    {"org.gnome.system.proxy.socks", "port", true},
    {"org.gnome.system.proxy", "ignore-hosts", false},
    {"org.gnome.system.proxy", "mode", true},
}};

Json user_value_json(const SettingsKeyState& state) {
  return state.user_value ? Json(*state.user_value) : Json(nullptr);
}

// The recorded value of `setting`: a user value (string) or "not set" (null); none otherwise.
const Json* recorded_value(const Json& record, const Setting& setting) {
  if (!record.is_object()) return nullptr;
  const auto schema = record.find(setting.schema);
  if (schema == record.end() || !schema->is_object()) return nullptr;
  const auto value = schema->find(setting.key);
  if (value == schema->end() || !(value->is_string() || value->is_null())) return nullptr;
  return &*value;
}

}  // namespace

ProxySettings::ProxySettings(CommandRunner& runner, fs::path gsettings)
    : gsettings_(runner, std::move(gsettings)) {}

Status ProxySettings::check_settable() {
  SettingsReading reading;
  for (const Setting& setting : kSettings) {
    if (!setting.needed) continue;
    auto state = reading.key(setting.schema, setting.key);
    if (!state.ok()) return Error{std::string(kServiceListFailure) + state.error()};
    if (!state.value().writable) return Error{std::string(kDesktopProxyLocked)};
  }
  return {};
}

Result<Json> ProxySettings::record() {
  SettingsReading reading;
  Json record = Json::object();
  for (const Setting& setting : kSettings) {
    auto state = reading.key(setting.schema, setting.key);
    if (!state.ok()) return Error{state.error()};
    if (!state.value().writable) continue;
    record[std::string(setting.schema)][std::string(setting.key)] = user_value_json(state.value());
  }
  return record;
}

Status ProxySettings::put_back(const Json& record, const Json& connected) {
  Status first_failure;
  SettingsReading reading;
  for (const Setting& setting : kSettings) {
    const Json* before = recorded_value(record, setting);
    if (before == nullptr) continue;
    auto state = reading.key(setting.schema, setting.key);
    // A key the schema no longer has, or one locked since, cannot have been changed by the
    // program since: there is nothing to put back.
    if (!state.ok() || !state.value().writable) continue;
    const Json now = user_value_json(state.value());
    if (now == *before) continue;
    const Json* after_connect = recorded_value(connected, setting);
    if (after_connect != nullptr && now != *after_connect) continue;  // the user's change since
    Status done = before->is_null()
                      ? gsettings_.reset(setting.schema, setting.key)
                      : gsettings_.set(setting.schema, setting.key, before->get<std::string>());
    if (!done.ok() && first_failure.ok()) first_failure = std::move(done);
  }
  return first_failure;
}

}  // namespace mivra::platform::gnome
