#include "shell/qt/exit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace mivra::shell::qt {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};
int signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> on_signal) {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the default actions stay
  notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [on_signal] {
    char bytes[16];
    while (read(signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    on_signal();
  });
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kExitSignals) sigaction(signal_number, &action, nullptr);
}

ExitSignals::~ExitSignals() {
  if (!notifier_) return;
  for (int signal_number : kExitSignals) std::signal(signal_number, SIG_DFL);
  notifier_.reset();
  close(signal_pipe[0]);
  close(signal_pipe[1]);
}

}  // namespace mivra::shell::qt
