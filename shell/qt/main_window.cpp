#include "shell/qt/main_window.h"

#include <QCloseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWindow>

#include <cmath>

#include "shell/core/app_config.h"

namespace mivra::shell::qt {
namespace {

QSize to_qsize(LogicalSize size) { return QSize(int(size.width), int(size.height)); }

}  // namespace

MainWindow::MainWindow(QWebEngineView& view) {
  setWindowTitle(QString::fromUtf8(kProductName.data(), qsizetype(kProductName.size())));
  setWindowFlag(Qt::FramelessWindowHint);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(&view);
  setMinimumSize(to_qsize(kNormalWindowMinSize));
  resize(to_qsize(kNormalWindowSize));
}

void MainWindow::bring_forward() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::start_dragging() {
  if (QWindow* handle = windowHandle()) handle->startSystemMove();
}

// The program leaves through QCoreApplication::exit, which sends no close event; every close
// request comes from the user or the window manager.
void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (ask_page_) ask_page_();
}

Status MainWindow::minimize() {
  showMinimized();
  return Status::success();
}

Status MainWindow::hide() {
  // Without a tray there would be no way back to a hidden window.
  if (QSystemTrayIcon::isSystemTrayAvailable())
    QWidget::hide();
  else
    showMinimized();
  return Status::success();
}

Status MainWindow::set_min_size(LogicalSize size) {
  setMinimumSize(to_qsize(size));
  return Status::success();
}

Status MainWindow::set_max_size(std::optional<LogicalSize> size) {
  setMaximumSize(size ? to_qsize(*size) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  return Status::success();
}

Status MainWindow::set_always_on_top(bool on_top) {
  if (bool(windowFlags() & Qt::WindowStaysOnTopHint) == on_top) return Status::success();
  const Qt::WindowFlags flags = windowFlags().setFlag(Qt::WindowStaysOnTopHint, on_top);
  // QWidget::setWindowFlags would re-create the native window, hiding it and taking the page's
  // keyboard focus; the existing native window takes the new flag in place.
  if (QWindow* handle = windowHandle()) {
    overrideWindowFlags(flags);
    handle->setFlags(flags);
  } else {
    setWindowFlags(flags);
  }
  return Status::success();
}

Status MainWindow::set_size(LogicalSize size) {
  resize(to_qsize(size));
  return Status::success();
}

Result<PhysicalPosition> MainWindow::outer_position() const {
  const QPoint at = frameGeometry().topLeft() * devicePixelRatioF();
  return PhysicalPosition{at.x(), at.y()};
}

Result<PhysicalSize> MainWindow::outer_size() const {
  const qreal ratio = devicePixelRatioF();
  const QSize size = frameGeometry().size();
  return PhysicalSize{std::uint32_t(std::lround(size.width() * ratio)),
                      std::uint32_t(std::lround(size.height() * ratio))};
}

Status MainWindow::set_position(PhysicalPosition position) {
  move(QPoint(position.x, position.y) / devicePixelRatioF());
  return Status::success();
}

std::optional<MonitorArea> MainWindow::current_monitor() const {
  const QScreen* monitor = screen();
  if (monitor == nullptr) return std::nullopt;
  const QRect area = monitor->geometry();
  const qreal ratio = monitor->devicePixelRatio();
  return MonitorArea{{int(std::lround(area.x() * ratio)), int(std::lround(area.y() * ratio))},
                     {std::uint32_t(std::lround(area.width() * ratio)),
                      std::uint32_t(std::lround(area.height() * ratio))}};
}

}  // namespace mivra::shell::qt
