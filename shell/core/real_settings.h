#pragma once
// The program's own outside world: the endpoints it reaches, the installed tunnel helper, the
// system resolver and the platform's command runner. Only the program's start picks these; every
// library routine and every test is handed its settings, so nothing reaches a real endpoint or
// runs a real system tool unless the program itself asked for it. The test program is the same
// program over loopback endpoints: both put their settings together through `shell_settings`.

#include <filesystem>
#include <string>
#include <vector>

#include "adblock/adblock_store.h"
#include "base/host_lookup.h"
#include "engine/engine_settings.h"
#include "mcp/tools/agent_endpoints.h"
#include "shell/core/shell_services.h"

namespace mivra::shell {

// Everything the program reaches beyond the machine, and how it looks up node names.
struct OutsideEndpoints {
  std::vector<std::string> connectivity_check_urls;
  std::string latency_http_url;
  std::string latency_https_url;
  // The latency batch core's direct DNS resolver, an IPv4 address.
  std::string batch_dns_server;
  std::string download_url;
  RuleUpdaterSettings rule_sources;
  adblock::AdblockUpdaterSettings block_list_sources;
  HostLookup server_lookup;
  AgentEndpoints agent;
};

// The public endpoints of the release program, with the system resolver.
OutsideEndpoints real_endpoints();
// The program's settings over the tools and desktop proxy `platform` runs, with the tunnel helper
// installed in `tun_helper_dir`, reaching `endpoints`.
ShellSettings shell_settings(OutsideEndpoints endpoints,
                             const std::filesystem::path& tun_helper_dir, CommandRunner& platform);
// The release program's: the public endpoints and the helper's installation folder.
ShellSettings real_shell_settings();

}  // namespace mivra::shell
