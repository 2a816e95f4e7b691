#pragma once
// The connection engine's outside endpoints and OS seams in one object. Every engine routine takes
// it from its caller. Its system tools and the tunnel helper's site are given at construction; the
// endpoints start empty, and a probe, download or rule refresh without one fails with an error
// instead of reaching anything. The program fills in the real ones where it is put together;
// tests give loopback servers and scripted runners, so nothing leaves the loopback network and no
// real system setting is touched.

#include <functional>
#include <string>
#include <vector>

#include "base/host_lookup.h"
#include "base/process.h"
#include "engine/rule_refresh.h"
#include "engine/system_proxy.h"
#include "engine/tunnel_mode.h"
#include "profile/rules.h"

namespace mivra {

struct EngineSettings {
  // `commands` runs networksetup (the system proxy) and scutil; `helper` is where the tunnel
  // helper is installed and what runs it.
  EngineSettings(CommandRunner& commands, TunHelperSite helper)
      : tun_helper(std::move(helper)), system_proxy_runner(commands), scutil_runner(commands) {}

  // HTTPS endpoints on different hosts that answer 204 with an empty body. The check sends one
  // request to each at once; the first success wins.
  std::vector<std::string> connectivity_check_urls;
  // Where the tunnel helper is installed and the runner of its "--verify" check.
  TunHelperSite tun_helper;
  // Runs networksetup for the system proxy.
  std::reference_wrapper<CommandRunner> system_proxy_runner;
  // The desktop's own proxy settings, recorded whole before the system proxy changes them; none
  // where networksetup shows everything it changes.
  platform::DesktopProxySettings* desktop_proxy = nullptr;
  SystemProxyTools system_proxy() const { return {system_proxy_runner.get(), desktop_proxy}; }
  // Rule-set downloads of a smart-split connect, and the clock of their back-off after a failure.
  RuleUpdaterSettings rule_updater;
  RuleRefresh::Now rule_refresh_clock = [] { return RuleRefresh::Clock::now(); };

  // The latency batch probes each node through both at once, a plain-HTTP and an HTTPS address
  // answering 204 with an empty body; the first latency wins.
  std::string latency_http_url;
  std::string latency_https_url;
  // The batch core's direct DNS resolver, an IPv4 address.
  std::string batch_dns_server;
  // Answers a GET with exactly the number of bytes its query parameter `bytes` asks for.
  std::string download_url;
  // Runs scutil, which names the physical default interface in TUN mode.
  std::reference_wrapper<CommandRunner> scutil_runner;
  // Looks up the node servers' names before a core is started for them (server_pins.h). Without
  // one, every named server is refused as unresolvable.
  HostLookup server_lookup;
};

}  // namespace mivra
