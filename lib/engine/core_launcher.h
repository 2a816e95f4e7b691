#pragma once
// Turns a generated sing-box configuration into a running, answering core: proxy mode (sing-box
// as the user behind one local mixed inbound) or TUN mode (the builder's TUN inbound plus a local
// probe inbound, run as root through the tunnel helper when it is installed). Every start can be
// cancelled: the caller registers its generation with `begin_connect()` before taking the
// operation lock, and the start gives up with "CONNECT_CANCELLED" as soon as the connect is
// superseded, waking early from its waits when a disconnect cancels it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "base/sync.h"
#include "engine/desktop_state.h"
#include "engine/engine_settings.h"
#include "profile/app_context.h"
#include "routing/tunnel_mode_kind.h"

namespace mivra {

namespace fs = std::filesystem;

// The two markers callers test.
inline constexpr std::string_view kConnectCancelled = "CONNECT_CANCELLED";
inline constexpr std::string_view kPrivilegeRequiredPrefix = "PRIVILEGE_REQUIRED:";

inline constexpr std::string_view kConnectionConfigFile = "connection.json";
inline constexpr std::string_view kCoreLogFile = "sing-box.log";
// The pid and argument vector of the core started directly (not through the tunnel helper), so a
// later run of the program can stop a core this one left behind.
inline constexpr std::string_view kCoreProcessRecordFile = "core-process.json";
inline constexpr std::string_view kShippedCoreResource = "sing-box/sing-box";

// Timing of a start. Readiness is polled (a short connect, then a pause) for about 1.8 s at most;
// a loopback connection is refused at once while nothing listens, so the short pause lets the
// start go on within a millisecond of the core opening its port. The connectivity probes tolerate a
// core that is slow to route.
namespace core_timing {
inline constexpr int kReadinessAttempts = 1800;
inline constexpr std::chrono::milliseconds kReadinessConnectTimeout{25};
inline constexpr std::chrono::milliseconds kReadinessPause{1};
inline constexpr int kConnectivityTriesTun = 3;
inline constexpr int kConnectivityTriesProxy = 2;
inline constexpr std::chrono::milliseconds kConnectivityPause{450};
inline constexpr std::chrono::milliseconds kConnectivityRequestTimeout{4000};
// How often the probe loop looks at the cancel signal.
inline constexpr std::chrono::milliseconds kProbeSlice{10};
// What the tunnel helper gives its sing-box after SIGTERM to take the tunnel down before it kills
// it. The helper includes nothing of this program and keeps its own copy of the figure; its tests
// check that the two agree.
inline constexpr std::chrono::milliseconds kHelperCoreStopGrace{1500};
// How long a tunnel helper whose input closed is given to end by itself: the whole grace, and time
// for the helper to notice the closed input (at once), kill and reap sing-box and delete its
// runtime files. Only the helper can stop its root core and delete those files, so it is killed
// only after this wait.
inline constexpr std::chrono::milliseconds kHelperStopWait =
    kHelperCoreStopGrace + std::chrono::milliseconds{500};
}  // namespace core_timing

// What a committed start hands to its caller. The helper's input pipe is not part of it: the
// start keeps it in `helper_stdin` itself.
struct CoreStartResult {
  Child core;                                      // sing-box, or the tunnel helper running it
  std::optional<std::uint16_t> system_proxy_port;  // proxy mode only
  std::uint16_t local_port = 0;                    // the local mixed inbound, both modes
  TunnelMode mode = TunnelMode::kProxy;
};

// A shipped core that is executable (made so when needed), else a verified private copy
// "sing-box" in the app data directory.
Result<fs::path> stage_sing_box(const AppContext& app);
// With a handle: `stage_sing_box`. Without one: the shipped file as it is.
Result<fs::path> sing_box_path(const AppContext* app);

// Sends one GET to each check URL at once (through the HTTP proxy 127.0.0.1:`port` when given,
// else with no proxy at all) and answers the milliseconds until the first 2xx, or the failures
// joined by "；" (at most 600 characters).
Result<std::uint64_t> probe_vpn_connectivity(std::optional<std::uint16_t> port,
                                             const EngineSettings& settings);

// The cancellable waits of a start: nothing when `cancel` rang after `token` was armed (a ring
// that comes together with the result wins).
bool wait_or_cancel(const CancelEpoch& cancel, CancelEpoch::Token token,
                    std::chrono::milliseconds pause);
std::optional<Result<std::uint64_t>> probe_or_cancel(const CancelEpoch& cancel,
                                                     CancelEpoch::Token token, std::uint16_t port,
                                                     const EngineSettings& settings);

// Who runs a TUN core: this program itself, or the tunnel helper as root.
enum class TunCoreRunner { kDirect, kHelper };

// The configuration in TUN mode: the builder's inbounds followed by the local probe inbound on
// 127.0.0.1:`probe_port`, and without "experimental" when it goes to the tunnel helper (which
// refuses the cache file).
Json tun_mode_config(Json config, std::uint16_t probe_port, TunCoreRunner runner);
// The tunnel helper's input: the configuration's compact JSON behind its length, 4 bytes
// big-endian.
std::string helper_frame(const Json& config);

// Stops a started core: closes the helper input (when there is one) and waits up to
// `kHelperStopWait` for the helper to end by itself, then kills and reaps whatever still runs.
// A client running as root can signal the set-user-ID helper, and a killed helper would leave
// its sing-box and the tunnel behind.
void stop_core(std::optional<PipeWriter>& helper_input, Child& core);

// Stops the core with `stop_core`, deletes the configuration file;
// always answers "CONNECT_CANCELLED".
Error abort_started_core(std::optional<PipeWriter>& helper_input, Child& core,
                         const fs::path& config_path);

// Starts the connection's core. The caller holds `operation_lock`, registered
// `expected_generation` before taking it, and stores the result in the state; this routine only
// writes `helper_stdin`. Without an application handle the system proxy is never set and TUN mode
// never uses the helper.
Result<CoreStartResult> start_core_in_mode_from_dir(const AppContext* app, const fs::path& data_dir,
                                                    const Json& config, const fs::path& core_path,
                                                    DesktopStateInner& state,
                                                    std::uint64_t expected_generation,
                                                    TunnelMode mode,
                                                    const EngineSettings& settings);
// The same with who runs a TUN core already settled by the caller (from the same look at the
// helper that chose the mode); `runner` counts only in TUN mode, and only with a handle.
Result<CoreStartResult> start_core_with_runner(const AppContext* app, const fs::path& data_dir,
                                               const Json& config, const fs::path& core_path,
                                               DesktopStateInner& state,
                                               std::uint64_t expected_generation, TunnelMode mode,
                                               TunCoreRunner runner,
                                               const EngineSettings& settings);
// The same with the handle's app data directory.
Result<CoreStartResult> start_core_in_mode(const AppContext& app, const Json& config,
                                           const fs::path& core_path, DesktopStateInner& state,
                                           std::uint64_t expected_generation, TunnelMode mode,
                                           const EngineSettings& settings);

// Stops the core an earlier run of the program left running (a crash leaves it holding the
// cache file's lock, and every later core would wait on that lock), found by the pid and argument
// vector recorded in `data_dir`: a process under that pid running anything else is left alone.
// The record goes once no such core runs.
void stop_leftover_core(const fs::path& data_dir);
// Forgets the record of the directly started core (its stop is the caller's).
void forget_core_process_record(const fs::path& data_dir);

// The text of an exit status as the start error shows it: "Some(1)" or "None" (a signal).
std::string exit_code_text(const ExitStatus& status);

}  // namespace mivra
