#include "engine/core_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/http.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/desktop_state.h"
#include "engine/probe_core.h"
#include "engine/system_proxy.h"
#include "engine/tunnel_mode.h"
#include "profile/config_tags.h"
#include "profile/paths.h"
#include "platform/system_texts.h"

namespace mivra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kProbeErrorSeparator = "；";
constexpr std::size_t kProbeErrorCut = 600;
constexpr std::string_view kStagedCoreName = "sing-box";

Json local_mixed_inbound(std::string_view tag, std::uint16_t port) {
  Json inbound = Json::object();
  inbound["type"] = "mixed";
  inbound["tag"] = tag;
  inbound["listen"] = kLoopback;
  inbound["listen_port"] = port;
  inbound["set_system_proxy"] = false;
  return inbound;
}

void close_input(std::optional<PipeWriter>& input) {
  if (input) input->close();
  input.reset();
}

void kill_and_reap(Child& core) {
  core.kill();
  (void)core.wait();
}

// How long a leftover core is given after SIGTERM, and after SIGKILL, to go.
constexpr std::chrono::milliseconds kLeftoverCoreGrace{1000};

std::vector<std::string> command_line_of(const LaunchOptions& launch) {
  std::vector<std::string> command_line = {launch.program.string()};
  command_line.insert(command_line.end(), launch.args.begin(), launch.args.end());
  return command_line;
}

// A record that cannot be written leaves only the parent-death signal to stop the core.
void record_core_process(const fs::path& data_dir, pid_t pid, const LaunchOptions& launch) {
  Json record = Json::object();
  record["pid"] = pid;
  record["commandLine"] = command_line_of(launch);
  (void)write_file_atomic(data_dir / kCoreProcessRecordFile, to_compact(record), 0600);
}

// Every line the tunnel helper writes begins so.
constexpr std::string_view kHelperMessagePrefix = "mivra-tun-helper:";

std::string privilege_required(const std::string& tail) {
  return std::string(kPrivilegeRequiredPrefix) + " " + tail;
}

// The start error for a core that ended before it answered, from the tail of its log.
std::string early_exit_error(const ExitStatus& status, const std::string& tail) {
  if (tail.find("initialize cache-file") != std::string::npos) {
    return "sing-box 无法在应用数据目录创建缓存文件。请关闭应用后重试；如果问题持续，请提供 "
           "sing-box.log。";
  }
  static constexpr std::array<std::string_view, 5> kPrivilegeTexts = {
      "Access is denied", "access is denied", "operation not permitted", "permission denied",
      kHelperMessagePrefix};
  for (std::string_view text : kPrivilegeTexts) {
    if (tail.find(text) != std::string::npos) return privilege_required(tail);
  }
  return "VPN 核心启动失败（退出码 " + exit_code_text(status) + "）：" + tail;
}

// The outcome of one probe request: milliseconds since `started`, or its error text.
Result<std::uint64_t> probe_outcome(const std::string& url, HttpResult result,
                                    Clock::time_point started) {
  if (!result.ok()) return Error{url + "：" + request_error(result.error())};
  const long status = result.value().status;
  if (status < 200 || status > 299) {
    return Error{url + " 返回 HTTP " + http_status_text(status)};
  }
  return elapsed_ms(started);
}

// The probe race, polled in short slices so a cancel is seen at once. Nothing when `cancelled`
// answers true.
std::optional<Result<std::uint64_t>> run_probe_race(std::optional<std::uint16_t> port,
                                                    const EngineSettings& settings,
                                                    const std::function<bool()>& cancelled) {
  auto created = HttpTransferSet::create();
  if (!created.ok()) return Result<std::uint64_t>(Error{created.error()});
  HttpTransferSet& race = created.value();

  const Clock::time_point started = Clock::now();
  std::optional<Result<std::uint64_t>> winner;
  std::vector<std::string> errors;
  for (const std::string& url : settings.connectivity_check_urls) {
    HttpRequest request;
    request.url = url;
    request.timeout = core_timing::kConnectivityRequestTimeout;
    if (port) request.proxy = "http://127.0.0.1:" + std::to_string(*port);
    race.add(request, [&, url](HttpResult result) {
      if (winner) return;
      auto outcome = probe_outcome(url, std::move(result), started);
      if (outcome.ok()) {
        winner = std::move(outcome);
      } else {
        errors.push_back(outcome.error());
      }
    });
  }

  while (race.running() > 0) {
    if (cancelled && cancelled()) return std::nullopt;
    race.poll(core_timing::kProbeSlice);
    if (winner) {
      if (cancelled && cancelled()) return std::nullopt;
      return winner;
    }
  }
  if (cancelled && cancelled()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += kProbeErrorSeparator;
    joined += errors[i];
  }
  return Result<std::uint64_t>(Error{cut_scalars(joined, kProbeErrorCut)});
}

Error cancelled_before_start(const fs::path& config_path) {
  remove_file_quietly(config_path);
  return Error{std::string(kConnectCancelled)};
}

}  // namespace

std::string exit_code_text(const ExitStatus& status) {
  if (status.code) return "Some(" + std::to_string(*status.code) + ")";
  return "None";
}

Result<fs::path> stage_sing_box(const AppContext& app) {
  auto shipped = resource_file(app, kShippedCoreResource);
  if (!shipped.ok()) return Error{"找不到内置 sing-box 核心组件，请重新安装官方 DMG 安装包。"};
  const fs::path& path = shipped.value();

  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
    return path;
  if (::chmod(path.c_str(), 0755) == 0) return path;

  // The shipped core cannot be made executable (a read-only volume): run a verified copy.
  auto digest = compute_file_sha256_hex(path);
  if (!digest.ok()) return Error{digest.error()};
  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  auto private_dir = secure_runtime_dir(data_dir.value());
  if (!private_dir.ok()) return Error{private_dir.error()};
  const fs::path& dir = private_dir.value();
  const fs::path target = dir / kStagedCoreName;
  const fs::path staged = temp_sibling_path(target, TempSibling::kReplaceExtension, "stage");
  std::error_code ec;
  fs::copy_file(path, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error{os_error_text(ec.value())};
  if (::chmod(staged.c_str(), 0700) != 0) return Error{last_os_error_text()};
  if (::rename(staged.c_str(), target.c_str()) != 0) return Error{last_os_error_text()};
  if (auto verified = verify_file_sha256(target, digest.value()); !verified.ok())
    return Error{verified.error()};
  return target;
}

Result<fs::path> sing_box_path(const AppContext* app) {
  if (app != nullptr) return stage_sing_box(*app);
  auto shipped = resource_file_from_opt(nullptr, kShippedCoreResource);
  if (!shipped.ok()) return Error{shipped.error()};
  struct stat info {};
  if (::stat(shipped.value().c_str(), &info) != 0) return Error{"找不到 sing-box 核心程序。"};
  return shipped.value();
}

Result<std::uint64_t> probe_vpn_connectivity(std::optional<std::uint16_t> port,
                                             const EngineSettings& settings) {
  return *run_probe_race(port, settings, {});
}

bool wait_or_cancel(const CancelEpoch& cancel, CancelEpoch::Token token,
                    std::chrono::milliseconds pause) {
  (void)cancel.wait_for(token, pause);
  return cancel.cancelled_since(token);
}

std::optional<Result<std::uint64_t>> probe_or_cancel(const CancelEpoch& cancel,
                                                     CancelEpoch::Token token, std::uint16_t port,
                                                     const EngineSettings& settings) {
  return run_probe_race(port, settings, [&] { return cancel.cancelled_since(token); });
}

Json tun_mode_config(Json config, std::uint16_t probe_port, TunCoreRunner runner) {
  if (config.is_object() && config.contains("inbounds") && config["inbounds"].is_array())
    config["inbounds"].push_back(local_mixed_inbound(config_tags::kMixedProbeIn, probe_port));
  if (runner == TunCoreRunner::kHelper && config.is_object()) config.erase("experimental");
  return config;
}

std::string helper_frame(const Json& config) {
  const std::string json_text = to_compact(config);
  const auto length = static_cast<std::uint32_t>(json_text.size());
  std::string frame;
  frame.reserve(4 + json_text.size());
  frame.push_back(static_cast<char>((length >> 24) & 0xFF));
  frame.push_back(static_cast<char>((length >> 16) & 0xFF));
  frame.push_back(static_cast<char>((length >> 8) & 0xFF));
  frame.push_back(static_cast<char>(length & 0xFF));
  frame += json_text;
  return frame;
}

void stop_core(std::optional<PipeWriter>& helper_input, Child& core) {
  if (helper_input) {
    close_input(helper_input);
    (void)core.wait_for(core_timing::kHelperStopWait);
  }
  kill_and_reap(core);
}

Error abort_started_core(std::optional<PipeWriter>& helper_input, Child& core,
                         const fs::path& config_path) {
  stop_core(helper_input, core);
  remove_file_quietly(config_path);
  return Error{std::string(kConnectCancelled)};
}

Result<CoreStartResult> start_core_in_mode_from_dir(const AppContext* app, const fs::path& data_dir,
                                                    const Json& config, const fs::path& core_path,
                                                    DesktopStateInner& state,
                                                    std::uint64_t expected_generation,
                                                    TunnelMode mode,
                                                    const EngineSettings& settings) {
  const TunCoreRunner runner =
      mode == TunnelMode::kTun && app != nullptr && macos_tun_helper_ready(settings.tun_helper)
          ? TunCoreRunner::kHelper
          : TunCoreRunner::kDirect;
  return start_core_with_runner(app, data_dir, config, core_path, state, expected_generation, mode,
                                runner, settings);
}

Result<CoreStartResult> start_core_with_runner(const AppContext* app, const fs::path& data_dir,
                                               const Json& config, const fs::path& core_path,
                                               DesktopStateInner& state,
                                               std::uint64_t expected_generation, TunnelMode mode,
                                               TunCoreRunner tun_runner,
                                               const EngineSettings& settings) {
  // 1. An older tunnel is told to stop.
  {
    std::optional<PipeWriter> previous = state.helper_stdin.take();
    close_input(previous);
  }
  // 2-3.
  auto private_dir = secure_runtime_dir(data_dir);
  if (!private_dir.ok()) return Error{private_dir.error()};
  const fs::path& dir = private_dir.value();
  const fs::path config_path = dir / kConnectionConfigFile;
  const fs::path log_path = dir / kCoreLogFile;
  Json adapted = config;

  // 4.
  auto port_found = find_free_port();
  if (!port_found.ok()) return Error{port_found.error()};
  const std::uint16_t port = port_found.value();

  // 5.
  std::optional<std::uint16_t> system_proxy_port;
  TunCoreRunner runner = TunCoreRunner::kDirect;
  if (mode == TunnelMode::kProxy) {
    adapted["inbounds"] = Json::array({local_mixed_inbound(config_tags::kMixedIn, port)});
    system_proxy_port = port;
  } else {
    if (app != nullptr) runner = tun_runner;
    adapted = tun_mode_config(std::move(adapted), port, runner);
  }
  // The system proxy is prepared beside the start; only its change waits for the connectivity
  // check. A start that ends before step 16 takes the preparation back.
  std::optional<SystemProxyPreparation> system_proxy;
  if (system_proxy_port && app != nullptr)
    system_proxy.emplace(*app, *system_proxy_port, settings.system_proxy());

  // 6-7.
  // Replaced whole: a crash never leaves a part of the node's credentials behind.
  if (auto written = write_file_atomic(config_path, to_pretty(adapted), kPrivateFileMode,
                                       Durability::kUnsynced);
      !written.ok())
    return Error{written.error()};
  if (auto checked = check_config(core_path, config_path); !checked.ok()) {
    remove_file_quietly(config_path);
    return Error{checked.error()};
  }
  // 8.
  if (state.connect_superseded(expected_generation)) return cancelled_before_start(config_path);
  // 9.
  if (auto created = truncate_file(log_path); !created.ok()) return Error{created.error()};

  // 10.
  LaunchOptions launch;
  launch.working_dir = dir;
  launch.stdout_target = OutputTarget::append_to(log_path);
  launch.stderr_target = OutputTarget::append_to(log_path);
  std::optional<PipeWriter> helper_input;
  std::optional<Child> started;
  if (runner == TunCoreRunner::kHelper) {
    remove_file_quietly(config_path);
    launch.program = settings.tun_helper.helper_path();
    launch.args = {"--run-stdin"};
    launch.stdin_mode = StdinMode::kPipe;
    const std::string frame = helper_frame(adapted);
    auto spawned = spawn(launch);
    if (!spawned.ok()) return Error{spawned.error()};
    started.emplace(std::move(spawned).value());
    helper_input = started->take_stdin();
    if (!helper_input) {
      kill_and_reap(*started);
      return Error{std::string(platform::kTunControlChannelFailure)};
    }
    if (auto sent = helper_input->write_all(frame); !sent.ok()) {
      close_input(helper_input);
      kill_and_reap(*started);
      // A helper that refused before reading its whole frame has said why in the log.
      const std::string tail = tail_log(log_path);
      if (tail.find(kHelperMessagePrefix) != std::string::npos)
        return Error{privilege_required(tail)};
      return Error{"向 macOS TUN 助手发送配置失败：" + sent.error()};
    }
  } else {
    launch.program = core_path;
    launch.args = {"run", "-c", config_path.string()};
    launch.die_with_parent = true;
    auto spawned = spawn(launch);
    if (!spawned.ok()) {
      remove_file_quietly(config_path);
      return Error{spawned.error()};
    }
    started.emplace(std::move(spawned).value());
    record_core_process(dir, started->pid(), launch);
  }
  Child& core = *started;

  // A query of the process state that fails leaves nothing behind: the core is stopped too.
  auto query_failed = [&](const std::string& error) -> Error {
    stop_core(helper_input, core);
    remove_file_quietly(config_path);
    return Error{error};
  };

  // 11. Readiness: poll the local port until it answers or the core ends.
  for (int attempt = 0; attempt < core_timing::kReadinessAttempts; ++attempt) {
    if (state.connect_superseded(expected_generation))
      return abort_started_core(helper_input, core, config_path);
    if (loopback_port_answers(port, core_timing::kReadinessConnectTimeout)) break;
    auto ended = core.try_wait();
    if (!ended.ok()) return query_failed(ended.error());
    if (ended.value()) break;
    const CancelEpoch::Token token = state.connect_cancel.arm();
    if (state.connect_superseded(expected_generation) ||
        wait_or_cancel(state.connect_cancel, token, core_timing::kReadinessPause))
      return abort_started_core(helper_input, core, config_path);
  }

  // 12.
  if (state.connect_superseded(expected_generation))
    return abort_started_core(helper_input, core, config_path);
  {
    auto ended = core.try_wait();
    if (!ended.ok()) return query_failed(ended.error());
    if (ended.value()) {
      close_input(helper_input);
      remove_file_quietly(config_path);
      return Error{early_exit_error(*ended.value(), tail_log(log_path))};
    }
  }

  // 13. Connectivity through the core's local inbound.
  const int tries = mode == TunnelMode::kProxy ? core_timing::kConnectivityTriesProxy
                                               : core_timing::kConnectivityTriesTun;
  std::string last_error;
  bool reachable = false;
  for (int attempt = 0; attempt < tries && !reachable; ++attempt) {
    CancelEpoch::Token token = state.connect_cancel.arm();
    if (state.connect_superseded(expected_generation))
      return abort_started_core(helper_input, core, config_path);
    auto probed = probe_or_cancel(state.connect_cancel, token, port, settings);
    if (!probed) return abort_started_core(helper_input, core, config_path);
    if (probed->ok()) {
      reachable = true;
      break;
    }
    last_error = probed->error();
    if (attempt + 1 < tries) {
      token = state.connect_cancel.arm();
      if (state.connect_superseded(expected_generation) ||
          wait_or_cancel(state.connect_cancel, token, core_timing::kConnectivityPause))
        return abort_started_core(helper_input, core, config_path);
    }
  }
  // 14.
  if (state.connect_superseded(expected_generation))
    return abort_started_core(helper_input, core, config_path);
  // 15.
  if (!reachable) {
    stop_core(helper_input, core);
    remove_file_quietly(config_path);
    return Error{"VPN 隧道已启动，但公网连通性检查失败：" + last_error};
  }
  // 16. Past the last cancellation check: a disconnect arriving now stops this connection after
  // it has been recorded. Only the exit still counts, checked where it cannot slip in between.
  if (system_proxy) {
    const OperationLock::Guard proxy_change = state.system_proxy_change.lock();
    if (state.closed.load()) return abort_started_core(helper_input, core, config_path);
    if (auto applied = system_proxy->apply(); !applied.ok()) {
      kill_and_reap(core);
      remove_file_quietly(config_path);
      return Error{applied.error()};
    }
  }
  // 17.
  remove_file_quietly(config_path);
  state.helper_stdin.set(std::move(helper_input));

  // 18.
  return CoreStartResult{std::move(core), system_proxy_port, port, mode};
}

void stop_leftover_core(const fs::path& data_dir) {
  const fs::path record_path = data_dir / kCoreProcessRecordFile;
  auto text = read_file(record_path);
  if (!text.ok()) return;
  const std::optional<Json> record = parse_json(text.value());
  const bool well_formed = record && record->is_object() &&
                           record->value("pid", Json()).is_number_integer() &&
                           record->value("commandLine", Json()).is_array();
  if (well_formed) {
    std::vector<std::string> command_line;
    for (const Json& arg : record->at("commandLine")) {
      if (!arg.is_string()) return remove_file_quietly(record_path);
      command_line.push_back(arg.get<std::string>());
    }
    const auto pid = record->at("pid").get<std::int64_t>();
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
      return remove_file_quietly(record_path);
    if (!stop_process_with_command_line(static_cast<pid_t>(pid), command_line, kLeftoverCoreGrace))
      return;
  }
  remove_file_quietly(record_path);
}

void forget_core_process_record(const fs::path& data_dir) {
  remove_file_quietly(data_dir / kCoreProcessRecordFile);
}

Result<CoreStartResult> start_core_in_mode(const AppContext& app, const Json& config,
                                           const fs::path& core_path, DesktopStateInner& state,
                                           std::uint64_t expected_generation, TunnelMode mode,
                                           const EngineSettings& settings) {
  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  return start_core_in_mode_from_dir(&app, data_dir.value(), config, core_path, state,
                                     expected_generation, mode, settings);
}

}  // namespace mivra
