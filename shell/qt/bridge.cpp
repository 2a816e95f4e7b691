#include "shell/qt/bridge.h"

#include <QWebEnginePage>

#include <chrono>

#include "base/free_memory.h"
#include "shell/core/app_config.h"
#include "shell/qt/main_window.h"
#include "shell/qt/scheme_handler.h"

namespace mivra::shell::qt {
namespace {

// How long the page and its commands stay quiet before freed memory goes back to the system.
constexpr std::chrono::milliseconds kQuietBeforeRelease{1000};

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

PageBridge::PageBridge(CommandDispatcher& dispatcher, MainWindow& window, QWebEnginePage& page,
                       MainThreadQueue& main_thread)
    : dispatcher_(dispatcher), window_(window), page_(page), main_thread_(main_thread) {
  connect(&page_, &QWebEnginePage::loadStarted, this, &PageBridge::document_ended);
  connect(&page_, &QWebEnginePage::renderProcessTerminated, this, &PageBridge::document_ended);
  quiet_timer_.setSingleShot(true);
  quiet_timer_.setInterval(kQuietBeforeRelease);
  connect(&quiet_timer_, &QTimer::timeout, this, [] { release_free_memory(); });
}

void PageBridge::document_ended() {
  // The next document has no listeners yet: events wait for its script again.
  page_ready_ = false;
}

bool PageBridge::caller_allowed() const { return is_app_origin(page_.url()); }

void PageBridge::send_event(const std::string& name, const Json& payload) {
  QString text = to_qstring(to_compact(payload));
  if (page_ready_)
    emit shellEvent(to_qstring(name), text);
  else
    held_events_.emplace_back(to_qstring(name), std::move(text));
}

void PageBridge::ready() {
  if (!caller_allowed()) return;
  page_ready_ = true;
  for (const auto& [name, payload] : std::exchange(held_events_, {}))
    emit shellEvent(name, payload);
  if (page_listening_) page_listening_();
}

void PageBridge::closeRequestTaken() {
  if (caller_allowed() && close_taken_) close_taken_();
}

void PageBridge::invoke(const QString& id, const QString& command, const QString& args_json) {
  if (!caller_allowed()) return;
  if (accepting_commands_)
    dispatch(id, command, args_json);
  else
    held_calls_.push_back({id, command, args_json});
}

void PageBridge::accept_commands() {
  accepting_commands_ = true;
  for (const Call& call : std::exchange(held_calls_, {}))
    dispatch(call.id, call.command, call.args_json);
}

void PageBridge::dispatch(const QString& id, const QString& command, const QString& args_json) {
  // A worker answers through the main thread's queue, never through this object: once the queue
  // is closed at exit a late answer is dropped, and the bridge may be gone before the worker.
  auto answer = [bridge = this, queue = &main_thread_, id](const Result<Json>& result) {
    const bool ok = result.ok();
    QString text = to_qstring(ok ? to_compact(result.value()) : to_compact(Json(result.error())));
    queue->post([bridge, id, ok, text = std::move(text)] { bridge->settle(id, ok, text); });
  };
  // The dispatcher answers a name that is no command and arguments that are not an object.
  const Json args = parse_json(args_json.toStdString()).value_or(Json());
  quiet_timer_.start();
  (void)dispatcher_.dispatch(command.toStdString(), args, window_, answer);
}

void PageBridge::settle(const QString& id, bool ok, const QString& answer_json) {
  quiet_timer_.start();
  emit settled(id, ok, answer_json);
}

QString PageBridge::appVersion() const {
  return caller_allowed() ? to_qstring(kAppVersion) : QString();
}

void PageBridge::setAlwaysOnTop(bool on_top) {
  if (caller_allowed()) (void)window_.set_always_on_top(on_top);
}

void PageBridge::startDragging() {
  if (caller_allowed()) window_.start_dragging();
}

}  // namespace mivra::shell::qt
