#pragma once
// Two measurements of a route that leave the connection as it is. `test_connection` probes the
// public internet through the running core, or, without one, through a throw-away core started
// for the chosen node on a private port ("probe.json", "probe.log"). `measure_download` fetches a
// fixed amount of data, through the running core when one is up, and reports the throughput.
// Both hold `operation_lock` for their whole run.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "engine/connection.h"
#include "engine/engine_settings.h"
#include "profile/app_context.h"

namespace mivra {

inline constexpr std::string_view kRouteTestConfigFile = "probe.json";
inline constexpr std::string_view kRouteTestLogFile = "probe.log";
inline constexpr std::string_view kRouteTestInboundTag = "probe-in";

// The download test asks for this many bytes and accepts nothing else; more than the cap stops
// the transfer at once.
inline constexpr std::uint64_t kDownloadTestBytes = 1'000'000;
inline constexpr std::uint64_t kDownloadTestCap = 1'200'000;

// The route test takes the same arguments as a connect.
using ConnectionTestRequest = ConnectRequest;

struct ConnectionTestResult {
  std::uint64_t latency_ms = 0;
  std::string message;
  // {"latencyMs", "message", "ok": true}
  Json to_json() const;
};

struct DownloadMeasurement {
  std::uint64_t bytes = 0;
  bool connected = false;
  std::uint64_t elapsed_ms = 0;
  double mbps = 0;
  // {"bytes", "connected", "elapsedMs", "mbps"}
  Json to_json() const;
};

// Through the running core when it is alive (a core found ended is forgotten first), else
// through a throw-away core for the node.
Result<ConnectionTestResult> test_connection(const AppContext& app, DesktopStateInner& state,
                                             const ConnectionTestRequest& request,
                                             const EngineSettings& settings);

Result<DownloadMeasurement> measure_download(DesktopStateInner& state,
                                             const EngineSettings& settings);

// Megabits per second for `bytes` received in `elapsed`; below a millisecond counts as one.
double megabits_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace mivra
