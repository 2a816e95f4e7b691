// The desktop program with test seams, for the window tests only: its own data and resource
// folders, the engine's outside endpoints on loopback, the web engine's debugging port on
// 127.0.0.1, a file that always holds the texts of the tray menu's items, one a line, and a
// folder of the desktop user's tools.
//   mivra_test_shell --data-dir D --resource-dir R --devtools-port P [--check-url URL]...
//                    [--latency-url URL] [--tray-texts FILE] [--desktop-user-tools DIR]
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_command_runner.h"
#include "shell/core/real_settings.h"
#include "shell/qt/app.h"
#include "testing/refusing_lookup.h"
#include "testing/scripted_lookup.h"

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

// The tools of a desktop user other than the one running the tests: a tool that `dir` holds
// (`id`, `pkexec`) runs in place of the system's of the same name, as the test wrote it at the time
// of the call; every other tool is the system's.
class DesktopUserTools final : public mivra::CommandRunner {
 public:
  explicit DesktopUserTools(std::filesystem::path dir) : dir_(std::move(dir)) {}

  mivra::Result<mivra::CommandOutput> run(const mivra::CommandRequest& request) override {
    mivra::CommandRequest own = request;
    const std::filesystem::path replacement = dir_ / request.program.filename();
    if (std::filesystem::exists(replacement)) own.program = replacement;
    return mivra::system_command_runner().run(own);
  }

 private:
  std::filesystem::path dir_;
};

// The platform's tools: the system's, or with `desktop_user_tools` those of a desktop user, whose
// administrator commands go through the folder's pkexec.
mivra::CommandRunner& platform_tools(
    const std::optional<std::filesystem::path>& desktop_user_tools) {
  if (!desktop_user_tools) return mivra::platform::platform_command_runner();
  static DesktopUserTools tools(*desktop_user_tools);
  mivra::platform::StandInOptions options;
  options.already_root = false;
  options.pkexec = *desktop_user_tools / "pkexec";
  static mivra::platform::PlatformCommandRunner runner(tools, std::move(options));
  return runner;
}

// The program's settings over loopback endpoints: the ones given on the command line or none. No
// name is looked up: node names answer a public test address, which the sing-box stand-in maps to
// loopback itself (a real core reaches it where the test put that address on loopback). The batch
// core's resolver is loopback too: node servers are pinned and probes go through the nodes, so it
// is never asked. The program's own runner drives the desktop proxy (gsettings in the test's
// private home).
mivra::shell::ShellSettings test_settings(const std::filesystem::path& data_dir,
                                          std::vector<std::string> check_urls,
                                          const std::string& latency_url,
                                          mivra::CommandRunner& platform) {
  return mivra::shell::shell_settings(
      mivra::shell::OutsideEndpoints{
          .connectivity_check_urls = std::move(check_urls),
          .latency_http_url = latency_url,
          .latency_https_url = latency_url,
          .batch_dns_server = "127.0.0.1",
          .download_url = {},
          .rule_sources = {},
          .block_list_sources = {},
          .server_lookup = mivra::testing::scripted_lookup(),
          .agent = mivra::AgentEndpoints(mivra::testing::refusing_lookup),
      },
      data_dir / "tun-helper", platform);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir, resource_dir, desktop_user_tools;
  std::optional<std::uint16_t> devtools_port;
  std::vector<std::string> check_urls;
  std::optional<std::string> latency_url;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--data-dir")
      data_dir = value;
    else if (flag == "--resource-dir")
      resource_dir = value;
    else if (flag == "--devtools-port")
      devtools_port = std::uint16_t(std::atoi(value));
    else if (flag == "--check-url")
      check_urls.emplace_back(value);
    else if (flag == "--latency-url")
      latency_url = value;
    else if (flag == "--tray-texts")
      tray_texts_file = QString::fromLocal8Bit(value);
    else if (flag == "--desktop-user-tools")
      desktop_user_tools = value;
    else
      break;
  }
  if (i < argc || !data_dir || !resource_dir || !devtools_port) {
    std::fprintf(stderr,
                 "usage: %s --data-dir D --resource-dir R --devtools-port P [--check-url URL]... "
                 "[--latency-url URL] [--tray-texts FILE] [--desktop-user-tools DIR]\n",
                 argv[0]);
    return 2;
  }
  const mivra::shell::qt::ShellOptions options{
      data_dir, resource_dir,
      test_settings(*data_dir, std::move(check_urls), latency_url.value_or(std::string()),
                    platform_tools(desktop_user_tools)),
      devtools_port};
  return mivra::shell::qt::run(1, argv, options);
}
