#pragma once
// The agent service's HTTP layer without a socket: one parsed request in, the exact bytes of its
// one response out. It runs the checks in their fixed order (size, Host and Origin, preflight,
// token), routes by method and path, splits JSON-RPC batches and hands each message to the
// protocol layer.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strict_json.h"
#include "mcp/service/host_env.h"
#include "mcp/service/http_request.h"
#include "mcp/service/records.h"

namespace mivra {

// One JSON-RPC message of an authenticated agent, as written: the reply as it is to be written,
// or nothing for a notification.
using JsonRpcHandler =
    std::function<std::optional<JsonNode>(const McpAgent& agent, const JsonNode& message)>;

inline constexpr std::string_view kPreflightResponse =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Authorization, Content-Type, Mcp-Session-Id\r\n"
    "Connection: close\r\n\r\n";

// Refusals of one actor and code within this window share one audit entry.
inline constexpr std::chrono::seconds kRefusalBurstWindow{10};
// A refusal that only adds to an entry's repeat count tells the page at most this often.
inline constexpr std::chrono::milliseconds kRefusalEventInterval{1000};

class McpHttpService {
 public:
  McpHttpService(HostEnv env, JsonRpcHandler handler)
      : env_(std::move(env)), handler_(std::move(handler)) {}

  std::string respond(const IncomingHttpRequest& request);
  // The answer to a connection that a program of another user (`owner`) opened, audited like
  // the guard's other refusals; nothing it sent is read.
  std::string refuse_foreign_user(uid_t owner);

 private:
  std::string answer_request(const IncomingHttpRequest& request);
  std::string refuse(int status, std::string_view reason, int code, std::string_view actor,
                     std::string_view tool, const std::string& message);
  std::string serve_post(const McpAgent& agent, const std::string& body);

  HostEnv env_;
  JsonRpcHandler handler_;
  std::atomic<std::int64_t> last_refusal_event_ms_{INT64_MIN / 2};
};

}  // namespace mivra
