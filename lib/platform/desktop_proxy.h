#pragma once
// The desktop's own proxy settings, where the platform keeps more than networksetup's view of a
// service shows: GNOME has one mode for every protocol, one ignore-hosts list, and settings the
// user never changed that follow the defaults (the schema's, or an administrator's site defaults),
// some of them perhaps locked. The system proxy records what the user had set before its first
// change and later puts exactly that back.

#include "base/json.h"
#include "base/result.h"

namespace mivra::platform {

class DesktopProxySettings {
 public:
  virtual ~DesktopProxySettings() = default;
  // Whether the program can point the desktop's proxy at itself: the text that says why not (the
  // settings it needs are locked), asked before anything is written.
  virtual Status check_settable() = 0;
  // For every setting the program's proxy changes and can change: what the user had set, or that
  // the user had not set it.
  virtual Result<Json> record() = 0;
  // Writes `record` back, every setting even when one fails; the first failure's text. A setting
  // whose user value is no longer the one in `connected` (a record taken right after the program
  // made its changes; null when there is none) was changed by the user since, and stays.
  virtual Status put_back(const Json& record, const Json& connected) = 0;
};

// This platform's desktop settings: GNOME's on Linux; none on macOS, where networksetup shows
// everything the program changes.
DesktopProxySettings* desktop_proxy_settings();

}  // namespace mivra::platform
