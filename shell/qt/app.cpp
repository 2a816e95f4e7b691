#include "shell/qt/app.h"

#include <QApplication>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/free_memory.h"
#include "profile/paths.h"
#include "shell/core/app_config.h"
#include "shell/core/embedded_assets.h"
#include "shell/core/data_folder_lock.h"
#include "shell/core/lifecycle.h"
#include "shell/qt/app_context.h"
#include "shell/qt/bridge.h"
#include "shell/qt/exit_signals.h"
#include "shell/qt/locked_page.h"
#include "shell/qt/main_window.h"
#include "shell/qt/page_watch.h"
#include "shell/qt/scheme_handler.h"
#include "shell/qt/single_instance.h"
#include "shell/qt/tray.h"

namespace mivra::shell::qt {
namespace {

namespace fs = std::filesystem;

// The page's 30 s heartbeat and its sleep check must keep time while the window is hidden.
constexpr char kProfileName[] = "mivra";
constexpr char kIconPath[] = "/frog-icon.png";

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The web engine reads its own flags (a debugging port among them) from two variables and from
// everything after "--webEngineArgs": none of them may reach it from outside.
std::vector<char*> prepare_engine(int argc, char** argv,
                                  std::optional<std::uint16_t> devtools_port) {
  unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", kEngineFlags, 1);
  if (devtools_port)
    setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(*devtools_port)).c_str(),
           1);
  std::vector<char*> kept;
  for (int i = 0; i < argc && std::string_view(argv[i]) != "--webEngineArgs"; ++i)
    kept.push_back(argv[i]);
  kept.push_back(nullptr);
  return kept;
}

fs::path default_data_dir() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return fs::path(base.toStdString()) / std::string(kAppIdentifier);
}

fs::path default_resource_dir() {
  return fs::path(QCoreApplication::applicationDirPath().toStdString()) / "resources";
}

QIcon app_icon() {
  const Result<std::string> png = decompress_asset(asset_for_path(kIconPath));
  QPixmap pixmap;
  if (png.ok()) pixmap.loadFromData(QByteArray::fromStdString(png.value()), "PNG");
  return QIcon(pixmap);
}

// qwebchannel.js and the page API, run before the page's own scripts in the main frame only.
QWebEngineScript page_bridge_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile bridge(QStringLiteral(":/mivra/page_bridge.js"));
  channel.open(QIODevice::ReadOnly);
  bridge.open(QIODevice::ReadOnly);
  QWebEngineScript script;
  script.setName(QStringLiteral("mivra-shell"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  // One function scope keeps QWebChannel out of the page's globals.
  script.setSourceCode(QStringLiteral("(function () {\n") + QString::fromUtf8(channel.readAll()) +
                       QStringLiteral("\n") + QString::fromUtf8(bridge.readAll()) +
                       QStringLiteral("\n})();"));
  return script;
}

QWebEngineProfile* make_profile(const fs::path& data_dir, QObject* parent) {
  auto* profile = new QWebEngineProfile(QString::fromLatin1(kProfileName), parent);
  profile->setPersistentStoragePath(QString::fromStdString((data_dir / "web").string()));
  // Account answers never reach the disk.
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->installUrlSchemeHandler(kAppScheme, new EmbeddedPageHandler(profile));
  QObject::connect(profile, &QWebEngineProfile::downloadRequested,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
  return profile;
}

class QtEventLoop final : public EventLoop {
 public:
  explicit QtEventLoop(MainThreadQueue& main_thread) : main_thread_(main_thread) {}
  // `leave_screen` runs on the main thread as the loop is asked to end, before anything else is
  // handled: the window, the tray and the answer to a later start go at once.
  void on_exit_request(std::function<void()> leave_screen) {
    leave_screen_ = std::move(leave_screen);
  }
  void request_exit(int code) override {
    main_thread_.post([this, code] {
      if (leave_screen_) leave_screen_();
      QCoreApplication::exit(code);
    });
  }

 private:
  MainThreadQueue& main_thread_;
  std::function<void()> leave_screen_;  // set before the loop runs
};

}  // namespace

int run(int argc, char** argv, const ShellOptions& options) {
  limit_allocator_heaps();
  if (!has_display()) {
    std::fprintf(
        stderr,
        "mivra: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset)\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> qt_args = prepare_engine(argc, argv, options.devtools_port);
  int qt_argc = int(qt_args.size()) - 1;
  register_app_scheme();
  QApplication app(qt_argc, qt_args.data());
  app.setApplicationName(QString::fromUtf8(kProductName.data(), qsizetype(kProductName.size())));
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(app_icon());

  const fs::path data_dir = options.data_dir.value_or(default_data_dir());
  // Said here as well as by every connect and probe, which refuse to write credentials there.
  if (auto private_dir = secure_runtime_dir(data_dir); !private_dir.ok())
    std::fprintf(stderr, "mivra: %s\n", private_dir.error().c_str());
  // Before anything else touches the folder: a second start leaves it to the first, or waits for
  // a first one that is ending.
  auto folder = take_folder_or_show_running(data_dir);
  if (!folder.ok()) {
    std::fprintf(stderr, "mivra: cannot lock the data folder %s: %s\n", data_dir.c_str(),
                 folder.error().c_str());
    return 1;
  }
  if (!folder.value()) return 0;

  MainThreadQueue main_thread(&app);
  QtAppContext context(data_dir, options.resource_dir.value_or(default_resource_dir()),
                       main_thread);
  QtEventLoop event_loop(main_thread);

  // The page starts loading first: its renderer comes up while the rest is built.
  std::unique_ptr<QWebEngineProfile> profile(make_profile(data_dir, nullptr));
  auto* view = new QWebEngineView;
  auto* page = new LockedPage(profile.get(), view);
  view->setPage(page);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  QWebChannel channel;
  page->setWebChannel(&channel, QWebEngineScript::MainWorld);
  page->scripts().insert(page_bridge_script());
  page->load(app_entry_url());
  // Shown as the load begins, as the engine paints the page only into a shown window; everything
  // built below is in place before the event loop lets the page's script run.
  MainWindow window(*view);
  window.show();
  QtTray tray(
      app.windowIcon(), [&window] { window.bring_forward(); },
      [&event_loop] { event_loop.request_exit(0); });
  tray.show_after_first_load(*page);

  const std::unique_ptr<LoginItem> login_item = system_login_item();
  const std::unique_ptr<AgentService> agent_service =
      make_local_agent_service(options.settings.engine, options.settings.agent);
  ShellServices services{context,          std::make_shared<DesktopStateInner>(),
                         event_loop,       tray,
                         *login_item,      *agent_service,
                         options.settings, {}};
  CommandDispatcher dispatcher(services);

  // Registered before the event loop runs, so before the page's script can ask for it.
  PageBridge bridge(dispatcher, window, *page, main_thread);
  channel.registerObject(QStringLiteral("shell"), &bridge);
  context.set_event_sink([&bridge](const std::string& name, const Json& payload) {
    bridge.send_event(name, payload);
  });
  PageWatch page_watch(*page, window, services.forms,
                       [&context](std::string_view name) { context.emit_event(name, Json()); });
  window.on_close_request([&page_watch] { page_watch.close_requested(); });
  bridge.on_page_listening([&page_watch] { page_watch.page_listening(); });
  bridge.on_close_request_taken([&page_watch] { page_watch.close_request_taken(); });

  // Start-up's clean-up runs beside the page's load; the page's commands wait for it.
  std::jthread starting([&services, &main_thread, &bridge] {
    start_up(services);
    main_thread.post([&bridge] { bridge.accept_commands(); });
  });
  ExitSignals exit_signals([&event_loop] { event_loop.request_exit(0); });
  InstanceServer instance(data_dir, [&window] { window.bring_forward(); });
  const auto leave_screen = [&instance, &window, &tray] {
    instance.close();
    window.QWidget::hide();
    tray.hide();
  };
  event_loop.on_exit_request(leave_screen);

  const int code = app.exec();
  // Also when the loop ended by other means; the window system is told before the exit's waits.
  leave_screen();
  QGuiApplication::sync();

  // The core is stopped and the proxy put back before any window goes.
  starting.join();
  const bool ended_cleanly = shut_down(services, dispatcher);
  main_thread.close();
  QCoreApplication::removePostedEvents(&app);
  context.set_event_sink(nullptr);
  // A command or an agent request still running (an administrator prompt left open, a slow
  // diagnosis) is not waited for: it can no longer start a core or set the system proxy, and it
  // would hold the exit open. It may still use the context, the window's objects and the settings
  // here, so the process ends without freeing them.
  if (!ended_cleanly) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace mivra::shell::qt
