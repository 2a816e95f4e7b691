#pragma once
// SIGTERM, SIGINT and SIGHUP end the program through its normal exit path: the handler only
// writes a byte to a pipe, and the main thread, woken by it, asks the event loop to exit.

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace mivra::shell::qt {

class ExitSignals {
 public:
  // `on_signal` runs on the main thread once per signal received.
  explicit ExitSignals(std::function<void()> on_signal);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace mivra::shell::qt
