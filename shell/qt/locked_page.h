#pragma once
// The page of the main window, kept on the app's own origin: no other document (a dropped file,
// an outside address, a data: URL) ever loads where the shell's bridge lives, no new window
// opens, and every permission request is refused. The page may write the clipboard (its copy
// buttons) but never read it. A "mailto:" link goes to the system's mail program instead.

#include <QWebEnginePage>

namespace mivra::shell::qt {

class LockedPage final : public QWebEnginePage {
 public:
  explicit LockedPage(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

}  // namespace mivra::shell::qt
