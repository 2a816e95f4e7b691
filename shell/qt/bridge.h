#pragma once
// The page's side of the shell, exported over QWebChannel as the object "shell". The injected
// script (page_bridge.js) turns it into `window.__MIVRA_SHELL__`: a command call carries a request
// id (unique across the page's documents) and is answered by `settled` with that id, whichever
// thread the command finished on; events wait here until the page's script says it is ready, so a
// close request made while the page loads is not lost. Commands wait here until start-up has
// finished, so none of them overlaps its clean-up of the previous run. A document whose renderer
// ended listens no more: events wait for the next one. Once the page has been
// quiet for a moment, the memory its load and its commands freed goes back to the system.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/core/dispatcher.h"
#include "shell/qt/main_thread.h"

class QWebEnginePage;

namespace mivra::shell::qt {

class MainWindow;

class PageBridge final : public QObject {
  Q_OBJECT

 public:
  PageBridge(CommandDispatcher& dispatcher, MainWindow& window, QWebEnginePage& page,
             MainThreadQueue& main_thread);

  // Main thread: sends an event now when the page is ready, else when it becomes ready.
  void send_event(const std::string& name, const Json& payload);
  // Main thread: runs the commands the page has sent so far, in order, and each later one at once.
  void accept_commands();
  // Main thread: told when a document's script starts listening, and when it hands a close
  // request to the page.
  void on_page_listening(std::function<void()> hook) { page_listening_ = std::move(hook); }
  void on_close_request_taken(std::function<void()> hook) { close_taken_ = std::move(hook); }

  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args_json);
  Q_INVOKABLE void ready();
  Q_INVOKABLE void closeRequestTaken();
  Q_INVOKABLE QString appVersion() const;
  Q_INVOKABLE void setAlwaysOnTop(bool on_top);
  Q_INVOKABLE void startDragging();

 signals:
  void settled(const QString& id, bool ok, const QString& answer_json);
  void shellEvent(const QString& name, const QString& payload_json);

 private:
  // Every call from the page passes here: only the app's own document may use the shell.
  bool caller_allowed() const;
  void document_ended();
  void dispatch(const QString& id, const QString& command, const QString& args_json);
  void settle(const QString& id, bool ok, const QString& answer_json);

  CommandDispatcher& dispatcher_;
  MainWindow& window_;
  QWebEnginePage& page_;
  MainThreadQueue& main_thread_;
  bool page_ready_ = false;
  std::function<void()> page_listening_;
  std::function<void()> close_taken_;
  std::vector<std::pair<QString, QString>> held_events_;
  struct Call {
    QString id, command, args_json;
  };
  bool accepting_commands_ = false;
  std::vector<Call> held_calls_;
  QTimer quiet_timer_;
};

}  // namespace mivra::shell::qt
