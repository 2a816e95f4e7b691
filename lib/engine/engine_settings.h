#pragma once
// The connection engine's outside endpoints and OS seams in one object. Every engine routine takes
// it from its caller: a default-built one holds the real endpoints and runners, which the program
// keeps; tests set their own so nothing leaves the loopback network and no real system setting is
// touched.

#include <string>
#include <vector>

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
};

}  // namespace mivra
