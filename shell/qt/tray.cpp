#include "shell/qt/tray.h"

#include <QWebEnginePage>

#include "shell/core/app_config.h"

namespace mivra::shell::qt {

QtTray::QtTray(const QIcon& icon, std::function<void()> show_window, std::function<void()> quit)
    : show_item_(menu_.addAction(QStringLiteral("Open MIVRA"))),
      quit_item_(menu_.addAction(QStringLiteral("Quit MIVRA"))),
      icon_(icon) {
  QObject::connect(show_item_, &QAction::triggered, show_window);
  QObject::connect(quit_item_, &QAction::triggered, std::move(quit));
  QObject::connect(&icon_, &QSystemTrayIcon::activated,
                   [show_window](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) show_window();
                   });
  icon_.setToolTip(QString::fromUtf8(kProductName.data(), qsizetype(kProductName.size())));
  icon_.setContextMenu(&menu_);
}

void QtTray::show_after_first_load(QWebEnginePage& page) {
  QObject::connect(
      &page, &QWebEnginePage::loadFinished, &icon_, [this] { icon_.show(); },
      Qt::SingleShotConnection);
}

void QtTray::set_item_text(std::string_view item_id, std::string_view text) {
  QAction* item = item_id == kTrayShowItem   ? show_item_
                  : item_id == kTrayQuitItem ? quit_item_
                                             : nullptr;
  if (item != nullptr) item->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void QtTray::hide() {
  menu_.hide();
  icon_.hide();
}

}  // namespace mivra::shell::qt
