#pragma once
// The tray menu's two items and their texts in the page's 20 languages. The Qt shell owns the
// menu and implements `TrayMenu`; the page sets the language with `set_tray_language`.

#include <string_view>

namespace mivra::shell {

inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";

struct TrayLabels {
  std::string_view open;  // the "show" item
  std::string_view quit;  // the "quit" item
  bool operator==(const TrayLabels&) const = default;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // Sets the text of the item with this id; a missing item or a failure is passed over.
  virtual void set_item_text(std::string_view item_id, std::string_view text) = 0;
};

// The labels for a language code: trimmed and lower-cased first; Simplified Chinese for "zh" and
// "zh-cn", Traditional for "zh-tw" and "zh-hk", Norwegian for "no", "nb" and "nn", English for
// every code not in the table.
TrayLabels tray_labels(std::string_view lang);

// Body of `set_tray_language`: the "show" item first, then "quit". Never fails.
void set_tray_language(TrayMenu& tray, std::string_view lang);

}  // namespace mivra::shell
