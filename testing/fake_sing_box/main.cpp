// fake-sing-box: a test stand-in that speaks sing-box's command line ("check -c FILE",
// "run -c FILE"), driven by the control file named in FAKE_SING_BOX_CONTROL (see control.h).

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_sing_box/config_model.h"
#include "testing/fake_sing_box/control.h"
#include "testing/fake_sing_box/option_schema.h"
#include "testing/fake_sing_box/proxy_service.h"
#include "testing/fake_sing_box/sing_box_log.h"

namespace fsb = mivra::testing::fake_sing_box;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Arguments {
  std::string command;
  std::optional<std::string> config_path;
  bool disable_color = false;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      args.config_path = argv[++i];
    } else if (arg == "--disable-color") {
      args.disable_color = true;
    } else if ((arg == "-D" || arg == "--directory") && i + 1 < argc) {
      ++i;  // the working directory is already the caller's choice
    } else if (args.command.empty() && !arg.starts_with("-")) {
      args.command = arg;
    }
  }
  return args;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_raw_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads may still be relaying; leave without unwinding them.
  std::_Exit(code);
}

[[noreturn]] void exit_as(const fsb::Exit& exit) {
  write_raw_stderr(exit.stderr_text);
  if (exit.signal != 0) {
    std::fflush(stdout);
    ::signal(exit.signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, exit.signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(exit.signal);
  }
  finish(exit.code);
}

// One JSON file per invocation, written whole and renamed into place so readers never see half.
// Permission bits of a regular file, or -1.
int file_mode(const struct stat& st) {
  return S_ISREG(st.st_mode) ? static_cast<int>(st.st_mode & 07777) : -1;
}

void record_invocation(const std::string& dir, int argc, char** argv,
                       const std::optional<json>& config,
                       const std::optional<std::string>& config_path) {
  json record;
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["pid"] = ::getpid();
  record["config"] = config ? *config : json(nullptr);
  struct stat st {};
  record["config_mode"] =
      config_path && ::stat(config_path->c_str(), &st) == 0 ? file_mode(st) : -1;
  record["stdout_mode"] = ::fstat(STDOUT_FILENO, &st) == 0 ? file_mode(st) : -1;
  auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%d.json", static_cast<long long>(stamp),
                static_cast<int>(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string final_path = dir + "/" + name;
  std::string temp_path = final_path + ".tmp";
  {
    std::ofstream out(temp_path, std::ios::binary);
    out << record.dump(2);
  }
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) write_raw_stderr("fake-sing-box: cannot write the invocation record in " + dir + "\n");
}

// Waits for a termination signal or the deadline; answers true when told to stop.
bool wait_for_stop(std::optional<Clock::time_point> deadline, bool ignore_sigterm) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  for (;;) {
    timespec timeout{};
    timespec* wait_for = nullptr;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = ns / 1'000'000'000;
      timeout.tv_nsec = ns % 1'000'000'000;
      wait_for = &timeout;
    }
    int sig = wait_for ? ::sigtimedwait(&set, nullptr, wait_for) : ::sigwaitinfo(&set, nullptr);
    if (sig < 0) {
      if (errno == EAGAIN) return false;
      continue;  // EINTR
    }
    if (sig == SIGTERM && ignore_sigterm) continue;
    return true;
  }
}

// What a command does with the configuration: `check` decodes it and builds the services, `run`
// starts them too and names the stage of a build failure.
enum class Use { kCheck, kRun };

// Reads and checks the configuration, writing sing-box's fatal line on failure.
std::optional<json> load_config(const Arguments& args, fsb::Logger& logger, Use use) {
  if (!args.config_path) {
    logger.fatal("missing configuration: use -c");
    return std::nullopt;
  }
  const std::string& path = *args.config_path;
  auto text = read_file(path);
  if (!text) {
    // Go's wording of ENOENT.
    logger.fatal("read config at " + path + ": open " + path + ": no such file or directory");
    return std::nullopt;
  }
  auto config = json::parse(*text, nullptr, false);
  if (config.is_discarded()) {
    logger.fatal("decode config at " + path + ": invalid character in JSON");
    return std::nullopt;
  }
  auto decoded = fsb::decode_options(config);
  if (decoded.ok()) decoded = fsb::decode_refusals(config);
  if (!decoded.ok()) {
    logger.fatal("decode config at " + path + ": " + decoded.error());
    return std::nullopt;
  }
  if (auto status = fsb::build_refusals(config); !status.ok()) {
    logger.fatal((use == Use::kRun ? "create service: " : "") + status.error());
    return std::nullopt;
  }
  if (use == Use::kRun) {
    if (auto status = fsb::start_refusals(config); !status.ok()) {
      logger.fatal("start service: " + status.error());
      return std::nullopt;
    }
  }
  return config;
}

// A scripted check failure holds for every configuration, or only for one holding its marker.
bool check_should_fail(const Arguments& args, const fsb::Control& control) {
  if (!control.check_failure_marker) return true;
  const auto text = args.config_path ? read_file(*args.config_path) : std::nullopt;
  return text && text->find(*control.check_failure_marker) != std::string::npos;
}

int run(const Arguments& args, const fsb::Control& control, fsb::Logger& logger,
        Clock::time_point started) {
  if (control.run_exit && control.run_exit->after_ms == 0) exit_as(*control.run_exit);
  auto config = load_config(args, logger, Use::kRun);
  if (!config) return 1;
  logger.set_options(
      fsb::log_options_from_config(*config, control.log_color && !args.disable_color));

  for (const auto& inbound : config->value("inbounds", json::array())) {
    if (inbound.value("type", "") != "tun") continue;
    std::string name = "inbound/tun[" + inbound.value("tag", "") + "]";
    if (!control.tun_starts) {
      logger.fatal("start service: start " + name +
                   ": configure tun interface: operation not permitted");
      return 1;
    }
    logger.log(fsb::Level::kInfo, name + ": started at utun9");
  }
  std::optional<Clock::time_point> exit_at;
  if (control.run_exit) exit_at = started + std::chrono::milliseconds(control.run_exit->after_ms);

  auto listen_at = started + std::chrono::milliseconds(control.listen_delay_ms);
  auto first_wait = exit_at && *exit_at < listen_at ? exit_at : std::optional(listen_at);
  if (wait_for_stop(first_wait, control.ignore_sigterm)) return 0;
  if (exit_at && Clock::now() >= *exit_at) exit_as(*control.run_exit);

  fsb::ProxyService service(*config, control, logger);
  if (!control.never_listen) {
    if (auto status = service.start(); !status.ok()) {
      logger.fatal(status.error());
      finish(1);
    }
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  char started_text[64];
  std::snprintf(started_text, sizeof started_text, "sing-box started (%.2fs)", elapsed);
  logger.log(fsb::Level::kInfo, started_text);

  if (!wait_for_stop(exit_at, control.ignore_sigterm)) exit_as(*control.run_exit);
  service.stop();
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto started = Clock::now();
  // Signals are taken synchronously by the main thread; every later thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto control = fsb::load_control_from_environment();
  if (!control.ok()) {
    write_raw_stderr("fake-sing-box: " + control.error() + "\n");
    return 2;
  }
  Arguments args = parse_arguments(argc, argv);
  if (control.value().record_dir) {
    std::optional<json> config;
    if (args.config_path) {
      if (auto text = read_file(*args.config_path)) {
        auto parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) config = parsed;
      }
    }
    record_invocation(*control.value().record_dir, argc, argv, config, args.config_path);
  }

  // Like sing-box, lines are coloured unless told otherwise, whatever the output is.
  fsb::Logger logger(fsb::LogOptions{.color = control.value().log_color && !args.disable_color},
                     control.value().log_to_stdout ? stdout : stderr, started);
  if (args.command == "check") {
    if (control.value().check_failure && check_should_fail(args, control.value()))
      exit_as(*control.value().check_failure);
    return load_config(args, logger, Use::kCheck) ? 0 : 1;
  }
  if (args.command == "run") {
    auto this_run = fsb::control_for_run(control.value(), fsb::claim_run_number());
    if (!this_run.ok()) {
      write_raw_stderr("fake-sing-box: " + this_run.error() + "\n");
      return 2;
    }
    return run(args, this_run.value(), logger, started);
  }
  write_raw_stderr("Error: unknown command \"" + args.command + "\" for \"sing-box\"\n");
  return 1;
}
