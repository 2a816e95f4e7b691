#pragma once
// The main window's page watched for what it cannot answer itself (shell/core/page_keeper.h): the
// end of its renderer, which loads it again, and close requests it cannot take. Qt's side only:
// the page's signals, the two timers and the reload.

#include <QObject>
#include <QTimer>

#include <functional>
#include <string_view>

#include "shell/core/page_keeper.h"

class QWebEnginePage;

namespace mivra::shell::qt {

class MainWindow;

class PageWatch final : public QObject {
 public:
  // `send_event` hands an event without payload to the page.
  PageWatch(QWebEnginePage& page, MainWindow& window, WindowForms& forms,
            std::function<void(std::string_view)> send_event);

  // A close request of the user or the window manager.
  void close_requested();
  // The page's script listens to the shell.
  void page_listening();
  // The page's script handed a close request to the page.
  void close_request_taken();

 private:
  void renderer_ended(int status, int exit_code);
  void reload();

  QWebEnginePage& page_;
  PageKeeper keeper_;
  std::function<void(std::string_view)> send_event_;
  QTimer reload_timer_;
  QTimer close_timer_;
};

}  // namespace mivra::shell::qt
