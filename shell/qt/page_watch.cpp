#include "shell/qt/page_watch.h"

#include <QWebEnginePage>

#include <cstdio>

#include "shell/qt/main_window.h"
#include "shell/qt/scheme_handler.h"

namespace mivra::shell::qt {

PageWatch::PageWatch(QWebEnginePage& page, MainWindow& window, WindowForms& forms,
                     std::function<void(std::string_view)> send_event)
    : page_(page), keeper_(window, forms), send_event_(std::move(send_event)) {
  reload_timer_.setSingleShot(true);
  close_timer_.setSingleShot(true);
  close_timer_.setInterval(PageKeeper::kCloseAnswerTime);
  connect(&reload_timer_, &QTimer::timeout, this, &PageWatch::reload);
  connect(&close_timer_, &QTimer::timeout, this, [this] { keeper_.close_answer_time_passed(); });
  connect(&page_, &QWebEnginePage::renderProcessTerminated, this,
          [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
            renderer_ended(int(status), exit_code);
          });
}

void PageWatch::close_requested() {
  if (!keeper_.close_requested()) return;
  send_event_(kCloseRequestedEvent);
  close_timer_.start();
}

void PageWatch::page_listening() {
  if (keeper_.page_listening()) send_event_(kPageRestoredEvent);
}

void PageWatch::close_request_taken() {
  keeper_.close_request_taken();
  close_timer_.stop();
}

void PageWatch::renderer_ended(int status, int exit_code) {
  close_timer_.stop();
  const auto pause = keeper_.renderer_ended(PageKeeper::Clock::now());
  std::fprintf(stderr,
               "mivra: the page's renderer ended (status %d, exit code %d); loading the page again "
               "in %lld ms\n",
               status, exit_code, static_cast<long long>(pause.count()));
  reload_timer_.start(pause);
}

void PageWatch::reload() {
  keeper_.reloading(PageKeeper::Clock::now());
  page_.load(app_entry_url());
}

}  // namespace mivra::shell::qt
