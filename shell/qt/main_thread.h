#pragma once
// Hands work from any thread to the Qt main thread. Command workers answer and send events from
// their own threads; everything that touches the page or a window runs on the main thread.

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <mutex>

namespace mivra::shell::qt {

class MainThreadQueue {
 public:
  explicit MainThreadQueue(QObject* context) : context_(context) {}

  // Runs `task` on the context's thread later; dropped once the queue is closed.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (context_ != nullptr)
      QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
  }
  // After this nothing more is posted, so the context object may go.
  void close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  std::mutex mutex_;
  QObject* context_;
};

}  // namespace mivra::shell::qt
