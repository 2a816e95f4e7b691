#pragma once
// GNOME's settings read in this process through GIO: for each key what the USER set, not the value
// in effect (an administrator's site defaults and locks sit under the user's own settings), and
// whether it can be written. Each reading opens the desktop's settings backend afresh, so it sees
// what other programs (the gsettings tool among them) wrote a moment ago.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mivra::platform::gnome {

struct SettingsKeyState {
  // As gsettings prints it; none when the user never set the key.
  std::optional<std::string> user_value;
  bool writable = false;
};

class SettingsReading {
 public:
  SettingsReading();
  SettingsReading(const SettingsReading&) = delete;
  SettingsReading& operator=(const SettingsReading&) = delete;
  ~SettingsReading();

  // An error when the schema is not installed or has no such key.
  Result<SettingsKeyState> key(std::string_view schema, std::string_view key);

 private:
  struct Backend;
  std::unique_ptr<Backend> backend_;
};

}  // namespace mivra::platform::gnome
