// The desktop program with test seams, for the window tests only: its own data and resource
// folders, the engine's outside endpoints on loopback, the web engine's debugging port on
// 127.0.0.1, and a file that always holds the texts of the tray menu's items, one a line.
//   mivra_test_shell --data-dir D --resource-dir R --devtools-port P [--check-url URL]...
//                    [--latency-url URL] [--tray-texts FILE]
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/qt/app.h"

namespace {

QString tray_texts_file;

void write_tray_texts() {
  QStringList texts;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
      for (QAction* item : menu->actions()) texts << item->text();
    }
  }
  QFile file(tray_texts_file);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    file.write((texts.join('\n') + '\n').toUtf8());
}

// Once the event loop runs the tray exists: its items are watched from then on.
void watch_tray_texts() {
  if (tray_texts_file.isEmpty()) return;
  QTimer::singleShot(0, qApp, [] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* menu = qobject_cast<QMenu*>(widget)) {
        for (QAction* item : menu->actions())
          QObject::connect(item, &QAction::changed, write_tray_texts);
      }
    }
    write_tray_texts();
  });
}
Q_COREAPP_STARTUP_FUNCTION(watch_tray_texts)

}  // namespace

int main(int argc, char** argv) {
  mivra::shell::qt::ShellOptions options;
  options.settings.engine.connectivity_check_urls.clear();
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--data-dir")
      options.data_dir = value;
    else if (flag == "--resource-dir")
      options.resource_dir = value;
    else if (flag == "--devtools-port")
      options.devtools_port = std::uint16_t(std::atoi(value));
    else if (flag == "--check-url")
      options.settings.engine.connectivity_check_urls.emplace_back(value);
    else if (flag == "--latency-url")
      options.settings.engine.latency_http_url = options.settings.engine.latency_https_url = value;
    else if (flag == "--tray-texts")
      tray_texts_file = QString::fromLocal8Bit(value);
    else
      break;
  }
  if (i < argc || !options.data_dir || !options.resource_dir || !options.devtools_port) {
    std::fprintf(stderr,
                 "usage: %s --data-dir D --resource-dir R --devtools-port P [--check-url URL]... "
                 "[--latency-url URL] [--tray-texts FILE]\n",
                 argv[0]);
    return 2;
  }
  return mivra::shell::qt::run(1, argv, options);
}
