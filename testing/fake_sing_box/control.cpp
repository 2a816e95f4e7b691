#include "testing/fake_sing_box/control.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mivra::testing::fake_sing_box {
namespace {

using nlohmann::json;

// Reads an optional member of the expected JSON type; a wrong type is an error, not a default.
template <class T>
Status read_member(const json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    return Error{std::string("control file: bad value for \"") + key + "\""};
  }
  return {};
}

Result<Exit> parse_exit(const json& value) {
  if (!value.is_object()) return Error{"control file: an exit must be an object"};
  Exit exit;
  for (auto s : {read_member(value, "after_ms", exit.after_ms), read_member(value, "code", exit.code),
                 read_member(value, "signal", exit.signal), read_member(value, "stderr", exit.stderr_text)}) {
    if (!s.ok()) return Error{s.error()};
  }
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
    for (auto s : {read_member(run, "listen_delay_ms", control.listen_delay_ms),
                   read_member(run, "never_listen", control.never_listen),
                   read_member(run, "ignore_sigterm", control.ignore_sigterm), read_member(run, "tun", tun)}) {
      if (!s.ok()) return Error{s.error()};
    }
    if (tun != "fail" && tun != "start") return Error{"control file: \"tun\" must be \"fail\" or \"start\""};
    control.tun_starts = tun == "start";
    if (auto exit_it = run.find("exit"); exit_it != run.end()) {
      auto exit = parse_exit(*exit_it);
      if (!exit.ok()) return Error{exit.error()};
      control.run_exit = exit.value();
    }
  }
  if (auto s = read_member(document, "hosts", control.hosts); !s.ok()) return Error{s.error()};
  if (auto s = read_member(document, "speak_as", control.speak_as); !s.ok()) return Error{s.error()};
  for (const auto& [key, mode] : control.speak_as) {
    if (mode != "socks" && mode != "http" && mode != "direct") {
      return Error{"control file: speak_as \"" + key + "\" must be socks, http or direct"};
    }
  }
  if (auto it = document.find("log"); it != document.end()) {
    std::string stream = "stderr";
    if (auto s = read_member(*it, "stream", stream); !s.ok()) return Error{s.error()};
    if (auto s = read_member(*it, "color", control.log_color); !s.ok()) return Error{s.error()};
    if (stream != "stderr" && stream != "stdout") return Error{"control file: log stream must be stderr or stdout"};
    control.log_to_stdout = stream == "stdout";
  }
  std::string record_dir;
  if (auto s = read_member(document, "record_dir", record_dir); !s.ok()) return Error{s.error()};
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
