#include "testing/fake_sing_box/control.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  read("after_ms", exit.after_ms)("code", exit.code)("signal", exit.signal)("stderr",
                                                                            exit.stderr_text);
  if (read.error) return Error{*read.error};
  return exit;
}

// The "run" block's members, over what `control` holds.
Status parse_run(const json& run, Control& control) {
  if (!run.is_object()) return Error{"control file: \"run\" must be an object"};
  std::string tun = control.tun_starts ? "start" : "fail";
  MemberReader read{run, std::nullopt};
  read("listen_delay_ms", control.listen_delay_ms)("never_listen", control.never_listen)(
      "ignore_sigterm", control.ignore_sigterm)("tun", tun);
  if (read.error) return Error{*read.error};
  if (tun != "fail" && tun != "start")
    return Error{"control file: \"tun\" must be \"fail\" or \"start\""};
  control.tun_starts = tun == "start";
  if (auto exit_it = run.find("exit"); exit_it != run.end()) {
    auto exit = parse_exit(*exit_it);
    if (!exit.ok()) return Error{exit.error()};
    control.run_exit = exit.value();
  }
  return {};
}

}  // namespace

Result<Control> parse_control(const json& document) {
  if (!document.is_object()) return Error{"control file: not a JSON object"};
  Control control;
  if (auto it = document.find("check"); it != document.end()) {
    auto exit = parse_exit(*it);
    if (!exit.ok()) return Error{exit.error()};
    control.check_failure = exit.value();
    std::string marker;
    MemberReader read{*it, std::nullopt};
    read("when_config_contains", marker);
    if (read.error) return Error{*read.error};
    if (!marker.empty()) control.check_failure_marker = marker;
  }
  if (auto it = document.find("run"); it != document.end()) {
    if (Status run = parse_run(*it, control); !run.ok()) return Error{run.error()};
  }
  if (auto it = document.find("runs"); it != document.end()) {
    if (!it->is_array()) return Error{"control file: \"runs\" must be an array"};
    for (const json& outcome : *it) {
      Control probe;
      if (!outcome.is_null()) {
        if (Status run = parse_run(outcome, probe); !run.ok()) return Error{run.error()};
      }
      control.run_outcomes.push_back(outcome);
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
    log("stream", stream)("color", control.log_color)("other_hosts", control.log_other_hosts);
    if (log.error) return Error{*log.error};
    if (stream != "stderr" && stream != "stdout")
      return Error{"control file: log stream must be stderr or stdout"};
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

namespace mivra::testing::fake_sing_box {

Result<Control> control_for_run(Control control, std::size_t run_number) {
  if (run_number >= control.run_outcomes.size() || control.run_outcomes[run_number].is_null())
    return control;
  // The entry stands in for "run" as a whole: what it leaves out has its default.
  const Control defaults;
  control.listen_delay_ms = defaults.listen_delay_ms;
  control.never_listen = defaults.never_listen;
  control.ignore_sigterm = defaults.ignore_sigterm;
  control.tun_starts = defaults.tun_starts;
  control.run_exit = defaults.run_exit;
  if (Status run = parse_run(control.run_outcomes[run_number], control); !run.ok())
    return Error{run.error()};
  return control;
}

std::size_t claim_run_number() {
  const char* path = std::getenv(kControlEnv);
  if (path == nullptr || *path == '\0') return 0;
  const std::string counter = std::string(path) + ".runs";
  const int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  const std::size_t number = got > 0 ? std::strtoull(text, nullptr, 10) : 0;
  const std::string next = std::to_string(number + 1);
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return number;
}

}  // namespace mivra::testing::fake_sing_box
