#include "mcp/tools/site_probe.h"

#include <map>
#include <optional>

#include "base/ip_address.h"
#include "base/time.h"

namespace mivra {

Json probe_site(HttpRequest request) {
  std::optional<long> status;
  std::uint64_t latency = 0;
  const auto started = std::chrono::steady_clock::now();
  request.on_headers = [&](long code, const std::map<std::string, std::string>&) {
    status = code;
    latency = elapsed_ms(started);
    return false;  // stop here: the body does not matter
  };
  const HttpResult result = http_fetch(request);
  if (status) return Json{{"httpStatus", *status}, {"latencyMs", latency}, {"reachable", true}};
  if (result.ok()) {
    return Json{{"httpStatus", result.value().status},
                {"latencyMs", elapsed_ms(started)},
                {"reachable", true}};
  }
  return Json{{"error", request_error(result.error())},
              {"latencyMs", elapsed_ms(started)},
              {"reachable", false}};
}

PinnedTunnelRequest pinned_tunnel_request(const GuardedUrl& guarded, const std::string& url,
                                          std::uint16_t port, std::chrono::milliseconds timeout) {
  PinnedTunnelRequest pinned;
  HttpRequest& request = pinned.request;
  request.url = url;
  request.timeout = timeout;
  request.max_redirects = 0;
  request.proxy = "http://127.0.0.1:" + std::to_string(port);
  request.proxy_tunnel = true;
  const std::string target_port = std::to_string(guarded.url.port_or_default());
  const IpAddress& address = guarded.addresses.front().ip;
  const std::string host = guarded.host_is_ip ? curl_address_text(address) : guarded.host;
  request.connect_to.push_back(host + ":" + target_port + ":" + curl_address_text(address) + ":" +
                               target_port);
  pinned.pinned_address = address_text(address);
  return pinned;
}

}  // namespace mivra
