#pragma once
// The requests the agent tools send to a site to see whether and which way it answers: the
// diagnosis's probes and the check after a routing change. A request through the running core
// is dialled only at an address the host guard checked, so no second lookup by the core can lead
// it to this machine or its network.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/http.h"
#include "base/json.h"
#include "profile/subscription_download.h"

namespace mivra {

// Sends the request and judges it by its first answer's status line and headers; the body is
// never read. {"httpStatus", "latencyMs", "reachable": true} when answered, else {"error",
// "latencyMs", "reachable": false}.
Json probe_site(HttpRequest request);

// A request to `url` (the guarded site) through the HTTP proxy on 127.0.0.1 at `port`, made as a
// CONNECT to the first address the guard checked. The request keeps the name in its Host header
// and TLS server name, from which the core reads the name its rules judge.
struct PinnedTunnelRequest {
  HttpRequest request;
  std::string pinned_address;  // the address the core dials, as its log writes it
};
PinnedTunnelRequest pinned_tunnel_request(const GuardedUrl& guarded, const std::string& url,
                                          std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace mivra
