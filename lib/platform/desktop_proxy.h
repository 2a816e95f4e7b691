#pragma once
// The desktop's own proxy settings, where the platform keeps more than networksetup's view of a
// service shows: GNOME has one mode for every protocol, a PAC URL, one ignore-hosts list, and
// settings the user never changed that follow the desktop's defaults. The system proxy records
// them whole before its first change and later puts back exactly that record.

#include "base/json.h"
#include "base/result.h"

namespace mivra::platform {

class DesktopProxySettings {
 public:
  virtual ~DesktopProxySettings() = default;
  // Every setting the program's proxy may change, as it is now.
  virtual Result<Json> record() = 0;
  // Writes `record` back, every setting even when one fails; the first failure's text.
  virtual Status put_back(const Json& record) = 0;
};

// This platform's desktop settings: GNOME's through /usr/bin/gsettings on Linux; none on macOS,
// where networksetup shows everything the program changes.
DesktopProxySettings* desktop_proxy_settings();

}  // namespace mivra::platform
