#include "platform/linux/gsettings.h"

#include "base/text.h"

namespace mivra::platform::gnome {

Gsettings::Gsettings(CommandRunner& runner, fs::path tool)
    : runner_(runner), tool_(std::move(tool)) {}

Result<CommandOutput> Gsettings::run(std::vector<std::string> args) {
  return runner_.run(CommandRequest{tool_, std::move(args), std::nullopt, std::nullopt});
}

Result<std::string> Gsettings::output(Result<CommandOutput> out) {
  if (!out.ok()) return Error{out.error()};
  if (!out.value().status.success())
    return Error{std::string(trim_white_space(out.value().stderr_text))};
  return std::move(out.value().stdout_text);
}

Result<std::string> Gsettings::get(std::string_view schema, std::string_view key) {
  auto text = output(run({"get", std::string(schema), std::string(key)}));
  if (!text.ok()) return text;
  return std::string(trim_white_space(text.value()));
}

Status Gsettings::set(std::string_view schema, std::string_view key, std::string value) {
  auto done = output(run({"set", std::string(schema), std::string(key), std::move(value)}));
  if (!done.ok()) return Error{done.error()};
  return {};
}

Status Gsettings::reset(std::string_view schema, std::string_view key) {
  auto done = output(run({"reset", std::string(schema), std::string(key)}));
  if (!done.ok()) return Error{done.error()};
  return {};
}

}  // namespace mivra::platform::gnome
