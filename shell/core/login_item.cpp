#include "shell/core/login_item.h"

#include <system_error>

#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"
#include "platform/executable_path.h"
#include "profile/paths.h"
#include "shell/core/app_config.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : utf8_lossy(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument: double-quoted with '"', '`', '$' and '\' escaped, '%' doubled (a single one
// would start a field code); then the value escapes of the file format, which a reader undoes
// before it unquotes, so a backslash is written four times and a line break cannot end the line.
std::string desktop_exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : utf8_lossy(text)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

Result<std::string> contents_for_running_executable(std::string (*build)(std::string_view)) {
  auto exe = platform::current_executable_path();
  if (!exe.ok()) return Error{exe.error()};
  return build(exe.value().string());
}

}  // namespace

FileLoginItem::FileLoginItem(Result<fs::path> file, Result<std::string> contents)
    : file_(std::move(file)), contents_(std::move(contents)) {}

bool FileLoginItem::enabled() const {
  std::error_code ec;
  return file_.ok() && fs::is_regular_file(file_.value(), ec);
}

Status FileLoginItem::set_enabled(bool enabled) {
  if (!file_.ok()) return Error{file_.error()};
  const fs::path& file = file_.value();
  if (!enabled) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) return Error{os_error_text(ec.value())};
    return Status::success();
  }
  if (!contents_.ok()) return Error{contents_.error()};
  if (auto created = create_dir_all(file.parent_path()); !created.ok()) return created;
  return write_file_atomic(file, contents_.value());
}

std::string launch_agent_plist(std::string_view executable_path) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         std::string(kReverseDnsName) +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         xml_escape(executable_path) +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>ProcessType</key>\n"
         "  <string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string autostart_desktop_entry(std::string_view executable_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kProductName) +
         "\n"
         "Exec=" +
         desktop_exec_argument(executable_path) +
         "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::unique_ptr<LoginItem> system_login_item() {
#if defined(__APPLE__)
  return std::make_unique<FileLoginItem>(launch_agent_plist_path(),
                                         contents_for_running_executable(launch_agent_plist));
#else
  return std::make_unique<FileLoginItem>(xdg_autostart_entry_path(),
                                         contents_for_running_executable(autostart_desktop_entry));
#endif
}

}  // namespace mivra::shell
