#pragma once
// The window "main": frameless, not resizable by the user, holding the page. Its close button and
// Alt+F4 do not close it: the page is asked instead and answers with `close` or `exit_app` (a page
// that cannot answer leaves the decision to the page watch).

#include <QWidget>

#include <functional>

#include "shell/core/window.h"

class QWebEngineView;

namespace mivra::shell::qt {

class MainWindow final : public QWidget, public ShellWindow {
 public:
  explicit MainWindow(QWebEngineView& view);

  // Called on each close request of the user or the window manager.
  void on_close_request(std::function<void()> ask_page) { ask_page_ = std::move(ask_page); }

  // Un-minimises, shows and focuses the window.
  void bring_forward();
  void start_dragging();

  Status minimize() override;
  Status hide() override;
  Status set_min_size(LogicalSize size) override;
  Status set_max_size(std::optional<LogicalSize> size) override;
  Status set_always_on_top(bool on_top) override;
  Status set_size(LogicalSize size) override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Status set_position(PhysicalPosition position) override;
  std::optional<MonitorArea> current_monitor() const override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> ask_page_;
};

}  // namespace mivra::shell::qt
