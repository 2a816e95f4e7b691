// The desktop benchmark's anchor: a bare web-view window of the program's size and engine flags
// with a trivial page, and the web engine's debugging port on 127.0.0.1.
//   mivra_bare_window --devtools-port P
#include <QApplication>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/core/app_config.h"
#include "shell/qt/app.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--devtools-port" || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s --devtools-port P\n", argv[0]);
    return 2;
  }
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", mivra::shell::qt::kEngineFlags, 1);
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::string(argv[2])).c_str(), 1);
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  QWebEngineView view;
  view.setWindowFlag(Qt::FramelessWindowHint);
  view.resize(int(mivra::shell::kNormalWindowSize.width),
              int(mivra::shell::kNormalWindowSize.height));
  view.setHtml(
      QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>MIVRA</title><p>MIVRA</p>"));
  view.show();
  return app.exec();
}
