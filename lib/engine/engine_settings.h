#pragma once
// The connection engine's outside endpoints and OS seams in one object. Every engine routine takes
// it from its caller: a default-built one holds the real endpoints and runners, which the program
// keeps; tests set their own so nothing leaves the loopback network and no real system setting is
// touched.

#include <string>
#include <vector>

#include "base/host_lookup.h"
#include "base/process.h"
#include "engine/rule_refresh.h"
#include "engine/tunnel_mode.h"
#include "platform/platform_command_runner.h"
#include "profile/rules.h"

namespace mivra {

struct EngineSettings {
  // Public HTTPS endpoints on different hosts that answer 204 with an empty body. The check
  // sends one request to each at once; the first success wins.
  std::vector<std::string> connectivity_check_urls = {
      "https://www.gstatic.com/generate_204",
      "https://cp.cloudflare.com/generate_204",
      "https://connectivitycheck.gstatic.com/generate_204",
  };
  // Where the tunnel helper is installed and the runner of its "--verify" check.
  TunHelperSite tun_helper = installed_tun_helper();
  // Runs networksetup for the system proxy.
  CommandRunner* system_proxy_runner = &platform::platform_command_runner();
  // Rule-set downloads of a smart-split connect, and the clock of their back-off after a failure.
  RuleUpdaterSettings rule_updater;
  RuleRefresh::Now rule_refresh_clock = [] { return RuleRefresh::Clock::now(); };

  // The latency batch probes each node through both at once, a plain-HTTP and an HTTPS address
  // answering 204 with an empty body; the first latency wins.
  std::string latency_http_url = "http://cp.cloudflare.com/generate_204";
  std::string latency_https_url = "https://www.gstatic.com/generate_204";
  // The batch core's direct DNS resolver, an IPv4 address.
  std::string batch_dns_server = "223.5.5.5";
  // Answers a GET with exactly the number of bytes its query parameter `bytes` asks for.
  std::string download_url = "https://speed.cloudflare.com/__down?bytes=1000000";
  // Runs scutil, which names the physical default interface in TUN mode.
  CommandRunner* scutil_runner = &platform::platform_command_runner();

  // Where the agent status measures the tunnel's exit: a CDN trace page answering "key=value"
  // lines ("ip", "loc", "colo"), and, when that gives no address, an IP-echo service answering
  // {"ip": ...} to the query "format=json" (the URL here is without the query).
  std::string exit_trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  std::string exit_ip_echo_url = "https://api.ipify.org";
  // The system resolver as the diagnosis asks it; every probed name goes through it first.
  HostLookup host_lookup = system_lookup;
  // Tests only: curl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that lead a direct probe of a
  // public test address to a loopback server.
  std::vector<std::string> direct_probe_connect_to;
};

}  // namespace mivra
