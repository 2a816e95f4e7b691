#pragma once
// The tray icon and its menu, "show" then "quit". A left click shows the window; the menu opens
// on the secondary click only.

#include <QMenu>
#include <QSystemTrayIcon>

#include <functional>

#include "shell/core/tray.h"

class QWebEnginePage;

namespace mivra::shell::qt {

class QtTray final : public TrayMenu {
 public:
  QtTray(const QIcon& icon, std::function<void()> show_window, std::function<void()> quit);

  // Shows the icon once `page` has first finished loading: the page's start comes first.
  void show_after_first_load(QWebEnginePage& page);

  void set_item_text(std::string_view item_id, std::string_view text) override;
  // Takes the icon and its menu off the screen as the program ends.
  void hide();

 private:
  QMenu menu_;
  QAction* show_item_;
  QAction* quit_item_;
  QSystemTrayIcon icon_;
};

}  // namespace mivra::shell::qt
