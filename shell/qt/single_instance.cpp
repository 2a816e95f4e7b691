#include "shell/qt/single_instance.h"

#include <QLocalSocket>

#include <chrono>
#include <cstdio>
#include <thread>

namespace mivra::shell::qt {
namespace {

constexpr int kAnswerTimeoutMs = 2000;
// The running instance may be starting still (it holds the folder's lock before it listens) or
// ending (it has stopped listening and lets go of the lock once its exit is done).
constexpr std::chrono::milliseconds kOtherInstanceWait{30000};
constexpr std::chrono::milliseconds kRetryPause{100};
constexpr char kShowRequest[] = "show\n";
constexpr char kShownAnswer[] = "shown\n";

QString socket_path(const std::filesystem::path& data_dir) {
  return QString::fromStdString((data_dir / "instance.sock").string());
}

// Whether the instance listening in the folder showed its window. One that has begun to end no
// longer listens, nor answers a connection it had not yet taken.
bool running_instance_showed_window(const std::filesystem::path& data_dir) {
  QLocalSocket socket;
  socket.connectToServer(socket_path(data_dir));
  if (!socket.waitForConnected(kAnswerTimeoutMs)) return false;
  socket.write(kShowRequest);
  if (!socket.waitForBytesWritten(kAnswerTimeoutMs)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kAnswerTimeoutMs)) return false;
  }
  return socket.readLine() == kShownAnswer;
}

}  // namespace

Result<std::optional<DataFolderLock>> take_folder_or_show_running(
    const std::filesystem::path& data_dir) {
  const auto give_up = std::chrono::steady_clock::now() + kOtherInstanceWait;
  for (;;) {
    Result<std::optional<DataFolderLock>> folder = DataFolderLock::take(data_dir);
    if (!folder.ok() || folder.value()) return folder;
    if (running_instance_showed_window(data_dir)) return folder;
    if (std::chrono::steady_clock::now() >= give_up)
      return Error{"another instance holds it and neither answers nor ends"};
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
      // The answer tells the later start that this instance runs on and has shown its window.
      peer->write(kShownAnswer);
      peer->flush();
    }
  });
}

void InstanceServer::close() { server_.close(); }

}  // namespace mivra::shell::qt
