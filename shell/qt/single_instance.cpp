#include "shell/qt/single_instance.h"

#include <QLocalSocket>

#include <chrono>
#include <cstdio>
#include <thread>

namespace mivra::shell::qt {
namespace {

constexpr int kAnswerTimeoutMs = 2000;
// The running instance may be starting still: it holds the folder's lock before it listens.
constexpr std::chrono::milliseconds kStartingInstanceWait{10000};
constexpr std::chrono::milliseconds kRetryPause{100};

QString socket_path(const std::filesystem::path& data_dir) {
  return QString::fromStdString((data_dir / "instance.sock").string());
}

}  // namespace

bool ask_running_instance_to_show(const std::filesystem::path& data_dir) {
  const auto give_up = std::chrono::steady_clock::now() + kStartingInstanceWait;
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(socket_path(data_dir));
    if (socket.waitForConnected(kAnswerTimeoutMs)) {
      socket.write("show\n");
      return socket.waitForBytesWritten(kAnswerTimeoutMs);
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

InstanceServer::InstanceServer(const std::filesystem::path& data_dir,
                               std::function<void()> show_window) {
  const QString path = socket_path(data_dir);
  // This process holds the folder's lock, so a socket file there was left by a run that ended.
  QLocalServer::removeServer(path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path)) {
    std::fprintf(stderr, "mivra: a second start cannot reach this one: %s\n",
                 server_.errorString().toLocal8Bit().constData());
  }
  QObject::connect(&server_, &QLocalServer::newConnection, [this, show_window] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      show_window();
    }
  });
}

}  // namespace mivra::shell::qt
