#include "platform/linux/admin_shell.h"

#include <unistd.h>

#include <utility>

namespace mivra::platform {
namespace {

constexpr std::string_view kScriptHead = "do shell script \"";
constexpr std::string_view kScriptTail = "\" with administrator privileges";

}  // namespace

std::optional<std::string> decode_administrator_script(std::string_view script) {
  if (script.size() < kScriptHead.size() + kScriptTail.size() || !script.starts_with(kScriptHead) ||
      !script.ends_with(kScriptTail)) {
    return std::nullopt;
  }
  const std::string_view body =
      script.substr(kScriptHead.size(), script.size() - kScriptHead.size() - kScriptTail.size());
  std::string command;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;  // an unescaped quote would end the literal
    if (c == '\\') {
      if (++i == body.size() || (body[i] != '\\' && body[i] != '"')) return std::nullopt;
      command += body[i];
      continue;
    }
    command += c;
  }
  return command;
}

AdminShell::AdminShell(CommandRunner& runner, bool already_root, std::filesystem::path pkexec)
    : runner_(runner), already_root_(already_root), pkexec_(std::move(pkexec)) {}

Result<CommandOutput> AdminShell::run(const std::vector<std::string>& args) {
  std::optional<std::string> command;
  if (args.size() == 2 && args[0] == "-e") command = decode_administrator_script(args[1]);
  if (!command) {
    CommandOutput refused;
    refused.status.code = 1;
    refused.stderr_text = "osascript: only administrator shell scripts are supported here\n";
    return refused;
  }
  if (already_root_) {
    return runner_.run(CommandRequest{"/bin/sh", {"-c", *command}, std::nullopt, std::nullopt});
  }
  if (::access(pkexec_.c_str(), X_OK) != 0) {
    return Error{"找不到 polkit 的授权程序 " + pkexec_.string() +
                 "，请先安装软件包 pkexec（sudo apt install pkexec）。"};
  }
  return runner_.run(
      CommandRequest{pkexec_, {"/bin/sh", "-c", *command}, std::nullopt, std::nullopt});
}

}  // namespace mivra::platform
