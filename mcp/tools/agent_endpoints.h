#pragma once
// The outside endpoints only the agent tools reach: the exit measurement of the agent status and
// the resolver of the diagnosis and of the route checks. The resolver is given at construction;
// the URLs start empty, and a measurement without one finds nothing instead of reaching anything.
// The program fills in the real ones where it is put together; tests give their own so nothing
// leaves the loopback network.

#include <string>
#include <utility>
#include <vector>

#include "base/host_lookup.h"

namespace mivra {

struct AgentEndpoints {
  explicit AgentEndpoints(HostLookup lookup) : host_lookup(std::move(lookup)) {}

  // Where the agent status measures the tunnel's exit: a CDN trace page answering "key=value"
  // lines ("ip", "loc", "colo"), and, when that gives no address, an IP-echo service answering
  // {"ip": ...} to the query "format=json" (the URL here is without the query).
  std::string exit_trace_url;
  std::string exit_ip_echo_url;
  // The system resolver as the diagnosis asks it; every probed name goes through it first.
  HostLookup host_lookup;
  // Tests only: curl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that lead a direct probe of a
  // public test address to a loopback server.
  std::vector<std::string> direct_probe_connect_to;
};

}  // namespace mivra
