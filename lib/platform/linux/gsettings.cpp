#include "platform/linux/gsettings.h"

#include "base/text.h"

namespace mivra::platform::gnome {
namespace {

// Runs another program with an environment variable added, without a shell.
constexpr std::string_view kEnvPath = "/usr/bin/env";

}  // namespace

GsettingsValues parse_gsettings_listing(std::string_view text) {
  GsettingsValues values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto schema_end = line.find(' ');
    if (schema_end == std::string_view::npos) continue;
    const auto key_end = line.find(' ', schema_end + 1);
    if (key_end == std::string_view::npos) continue;
    values[{std::string(line.substr(0, schema_end)),
            std::string(line.substr(schema_end + 1, key_end - schema_end - 1))}] =
        std::string(line.substr(key_end + 1));
  }
  return values;
}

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

Result<GsettingsValues> Gsettings::list(std::string_view schema) {
  auto text = output(run({"list-recursively", std::string(schema)}));
  if (!text.ok()) return Error{text.error()};
  return parse_gsettings_listing(text.value());
}

Result<GsettingsValues> Gsettings::list_defaults(std::string_view schema) {
  auto text = output(runner_.run(CommandRequest{
      fs::path(kEnvPath),
      {"GSETTINGS_BACKEND=memory", tool_.string(), "list-recursively", std::string(schema)},
      std::nullopt,
      std::nullopt}));
  if (!text.ok()) return Error{text.error()};
  return parse_gsettings_listing(text.value());
}

}  // namespace mivra::platform::gnome
