#include "shell/qt/single_instance.h"

#include <QLocalSocket>

namespace mivra::shell::qt {
namespace {

constexpr int kAnswerTimeoutMs = 2000;

QString socket_path(const std::filesystem::path& data_dir) {
  return QString::fromStdString((data_dir / "instance.sock").string());
}

}  // namespace

bool ask_running_instance_to_show(const std::filesystem::path& data_dir) {
  QLocalSocket socket;
  socket.connectToServer(socket_path(data_dir));
  if (!socket.waitForConnected(kAnswerTimeoutMs)) return false;
  socket.write("show\n");
  return socket.waitForBytesWritten(kAnswerTimeoutMs);
}

InstanceServer::InstanceServer(const std::filesystem::path& data_dir,
                               std::function<void()> show_window) {
  const QString path = socket_path(data_dir);
  // Nobody answered there, so a socket file left by a crashed run is stale.
  QLocalServer::removeServer(path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(path);
  QObject::connect(&server_, &QLocalServer::newConnection, [this, show_window] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      show_window();
    }
  });
}

}  // namespace mivra::shell::qt
