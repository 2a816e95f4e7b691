#include "testing/fake_sing_box/control.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

// Reads optional members of the expected JSON types; a wrong type is an error, not a default.
// The first error is kept.
struct MemberReader {
  const json& object;
  std::optional<std::string> error;

  template <class T>
  MemberReader& operator()(const char* key, T& out) {
    auto it = object.find(key);
    if (error || it == object.end()) return *this;
    try {
      out = it->get<T>();
    } catch (const json::exception&) {
      error = std::string("control file: bad value for \"") + key + "\"";
    }
    return *this;
  }
};

Result<Exit> parse_exit(const json& value) {
  if (!value.is_object()) return Error{"control file: an exit must be an object"};
  Exit exit;
  MemberReader read{value, std::nullopt};
  read("after_ms", exit.after_ms)("code", exit.code)("signal", exit.signal)("stderr", exit.stderr_text);
  if (read.error) return Error{*read.error};
  return exit;
}

}  // namespace

Result<Control> parse_control(const json& document) {
  if (!document.is_object()) return Error{"control file: not a JSON object"};
  Control control;
  if (auto it = document.find("check"); it != document.end()) {
    auto exit = parse_exit(*it);
    if (!exit.ok()) return Error{exit.error()};
    control.check_failure = exit.value();
  }
  if (auto it = document.find("run"); it != document.end()) {
    const json& run = *it;
    if (!run.is_object()) return Error{"control file: \"run\" must be an object"};
    std::string tun = "fail";
    MemberReader read{run, std::nullopt};
    read("listen_delay_ms", control.listen_delay_ms)("never_listen", control.never_listen)(
        "ignore_sigterm", control.ignore_sigterm)("tun", tun);
    if (read.error) return Error{*read.error};
    if (tun != "fail" && tun != "start") return Error{"control file: \"tun\" must be \"fail\" or \"start\""};
    control.tun_starts = tun == "start";
    if (auto exit_it = run.find("exit"); exit_it != run.end()) {
      auto exit = parse_exit(*exit_it);
      if (!exit.ok()) return Error{exit.error()};
      control.run_exit = exit.value();
    }
  }
  std::string record_dir;
  MemberReader read{document, std::nullopt};
  read("hosts", control.hosts)("speak_as", control.speak_as)("record_dir", record_dir)(
      "process_name", control.process_name);
  if (read.error) return Error{*read.error};
  for (const auto& [key, mode] : control.speak_as) {
    if (mode != "socks" && mode != "http" && mode != "direct") {
      return Error{"control file: speak_as \"" + key + "\" must be socks, http or direct"};
    }
  }
  if (auto it = document.find("log"); it != document.end()) {
    if (!it->is_object()) return Error{"control file: \"log\" must be an object"};
    std::string stream = "stderr";
    MemberReader log{*it, std::nullopt};
    log("stream", stream)("color", control.log_color);
    if (log.error) return Error{*log.error};
    if (stream != "stderr" && stream != "stdout") return Error{"control file: log stream must be stderr or stdout"};
    control.log_to_stdout = stream == "stdout";
  }
  if (!record_dir.empty()) control.record_dir = record_dir;
  return control;
}

Result<Control> load_control_from_environment() {
  const char* path = std::getenv(kControlEnv);
  if (path == nullptr || *path == '\0') return Control{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::string("control file: cannot read ") + path};
  std::stringstream text;
  text << in.rdbuf();
  auto document = json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) return Error{std::string("control file: not JSON: ") + path};
  return parse_control(document);
}

}  // namespace mivra::testing::fake_sing_box
