#include "engine/route_test.h"

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/http.h"
#include "engine/core_launcher.h"
#include "engine/probe_core.h"
#include "profile/config_builder.h"
#include "profile/paths.h"
#include "profile/server_pins.h"
#include "profile/subscription_store.h"

namespace mivra {
namespace {

using Clock = std::chrono::steady_clock;

// The throw-away core gets about 1.4 s to open its port; the probe then decides.
constexpr ReadinessPoll kRouteTestReadiness{20, std::chrono::milliseconds(25),
                                            std::chrono::milliseconds(45)};
constexpr std::chrono::seconds kDownloadTimeout{30};
constexpr std::string_view kUnnamedRoute = "所选线路";

// Whether a recorded core still runs; one found ended (or unanswerable) is forgotten.
bool live_core(DesktopStateInner& state, bool forget_ended) {
  return state.core_child.with([&](std::optional<Child>& core) {
    if (!core) return false;
    auto ended = core->try_wait();
    if (ended.ok() && !ended.value()) return true;
    if (forget_ended) core.reset();
    return false;
  });
}

Json probe_inbound(std::uint16_t port) {
  Json inbound = Json::object();
  inbound["type"] = "mixed";
  inbound["tag"] = kRouteTestInboundTag;
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = port;
  return inbound;
}

std::string route_name(const Json& node) {
  if (node.is_object()) {
    if (auto name = node.find("name"); name != node.end() && name->is_string())
      return name->get<std::string>();
  }
  return std::string(kUnnamedRoute);
}

Result<ConnectionTestResult> test_through_throwaway_core(const AppContext& app,
                                                         const ConnectionTestRequest& request,
                                                         const EngineSettings& settings) {
  auto resolved = resolve_node(app, request.node_id, request.token, request.nodes);
  if (!resolved.ok()) return Error{resolved.error()};
  auto node = resolve_chained_node(app, resolved.value(), request.node_id, request.chain_node_id);
  if (!node.ok()) return Error{node.error()};
  // The throwaway core listens on a mixed inbound only, never behind a tunnel.
  auto config = make_config(app, node.value(), request.smart_split, TunnelMode::kProxy);
  if (!config.ok()) return Error{config.error()};
  if (Status pinned = pin_node_servers(config.value(), node.value(), settings.server_lookup);
      !pinned.ok())
    return Error{pinned.error()};

  auto port = find_free_port();
  if (!port.ok()) return Error{port.error()};
  Json probe_config = std::move(config).value();
  probe_config["inbounds"] = Json::array({probe_inbound(port.value())});

  auto data_dir = app_data(app);
  if (!data_dir.ok()) return Error{data_dir.error()};
  auto private_dir = secure_runtime_dir(data_dir.value());
  if (!private_dir.ok()) return Error{private_dir.error()};
  const fs::path& dir = private_dir.value();
  const fs::path config_path = dir / kRouteTestConfigFile;
  const fs::path log_path = dir / kRouteTestLogFile;
  // From the first byte written, every way out kills the core (once there is one) and deletes the
  // configuration; the log stays for a look after the test.
  ProbeChildGuard guard(config_path, std::nullopt);
  if (auto written = write_file(config_path, to_pretty(probe_config), kPrivateFileMode);
      !written.ok())
    return Error{written.error()};

  auto core_path = stage_sing_box(app);
  if (!core_path.ok()) return Error{core_path.error()};
  if (auto checked = check_config(core_path.value(), config_path); !checked.ok())
    return Error{checked.error()};

  if (auto created = truncate_file(log_path); !created.ok()) return Error{created.error()};
  LaunchOptions launch;
  launch.program = core_path.value();
  launch.args = {"run", "-c", config_path.string()};
  launch.working_dir = dir;
  launch.stdout_target = OutputTarget::append_to(log_path);
  launch.stderr_target = OutputTarget::append_to(log_path);
  auto started = spawn(launch);
  if (!started.ok()) return Error{"无法启动线路测试核心：" + started.error()};
  guard.child.emplace(std::move(started).value());
  Child& core = *guard.child;

  if (auto waited = wait_for_core_port(core, port.value(), kRouteTestReadiness); !waited.ok())
    return Error{waited.error()};
  auto ended = core.try_wait();
  if (!ended.ok()) return Error{ended.error()};
  if (ended.value()) {
    const std::string tail = tail_log(log_path);
    if (!tail.empty()) return Error{"线路测试核心启动失败：" + tail};
    return Error{"线路测试核心启动失败（退出码 " + exit_code_text(*ended.value()) + "）。"};
  }

  auto probed = probe_vpn_connectivity(port.value(), settings);
  guard.release();
  if (!probed.ok()) return Error{"线路公网探测失败：" + probed.error()};
  const std::uint64_t ms = probed.value();
  return ConnectionTestResult{
      ms, route_name(node.value()) + " 可访问公网，延迟 " + std::to_string(ms) + " ms。"};
}

}  // namespace

Json ConnectionTestResult::to_json() const {
  Json out = Json::object();
  out["latencyMs"] = latency_ms;
  out["message"] = message;
  out["ok"] = true;
  return out;
}

Json DownloadMeasurement::to_json() const {
  Json out = Json::object();
  out["bytes"] = bytes;
  out["connected"] = connected;
  out["elapsedMs"] = elapsed_ms;
  out["mbps"] = mbps;
  return out;
}

double megabits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  return static_cast<double>(bytes) * 8.0 / 1'000'000.0 / seconds;
}

Result<ConnectionTestResult> test_connection(const AppContext& app, DesktopStateInner& state,
                                             const ConnectionTestRequest& request,
                                             const EngineSettings& settings) {
  auto operation = state.operation_lock.lock();
  if (!live_core(state, /*forget_ended=*/true))
    return test_through_throwaway_core(app, request, settings);

  // Through the local proxy port in proxy mode; in TUN mode the tunnel carries plain traffic.
  auto probed = probe_vpn_connectivity(state.system_proxy_port.get(), settings);
  if (!probed.ok()) return Error{"VPN 已启动，但所有公网探测地址都失败：" + probed.error()};
  const std::uint64_t ms = probed.value();
  return ConnectionTestResult{ms, "VPN 公网连通正常，延迟 " + std::to_string(ms) + " ms。"};
}

Result<DownloadMeasurement> measure_download(DesktopStateInner& state,
                                             const EngineSettings& settings) {
  auto operation = state.operation_lock.lock();
  const bool connected = live_core(state, /*forget_ended=*/false);

  HttpRequest request;
  request.url = settings.download_url;
  request.timeout = kDownloadTimeout;
  if (connected) {
    if (auto port = state.system_proxy_port.get())
      request.proxy = "http://127.0.0.1:" + std::to_string(*port);
  }
  request.max_body_bytes = kDownloadTestCap;
  // The head tells a failed request from a body cut short, and a refused status from both.
  std::optional<long> head_status;
  request.on_headers = [&head_status](long status, const std::map<std::string, std::string>&) {
    head_status = status;
    return status >= 200 && status <= 299;
  };

  const Clock::time_point started = Clock::now();
  HttpResult answer = http_fetch(request);
  const Clock::duration elapsed = Clock::now() - started;

  if (!head_status) return Error{"下载测速失败，请检查网络。"};
  if (*head_status < 200 || *head_status > 299)
    return Error{"测速服务返回 HTTP " + http_status_text(*head_status) + "。"};
  if (!answer.ok()) {
    if (answer.error().body_too_large) return Error{"测速服务返回的数据超过限制。"};
    return Error{"下载测速中断。"};
  }
  const std::uint64_t bytes = answer.value().body.size();
  if (bytes != kDownloadTestBytes) return Error{"测速数据不完整。"};

  DownloadMeasurement measured;
  measured.bytes = bytes;
  measured.connected = connected;
  measured.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  measured.mbps = megabits_per_second(bytes, elapsed);
  return measured;
}

}  // namespace mivra
