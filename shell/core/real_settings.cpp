#include "shell/core/real_settings.h"

#include "base/host_lookup.h"
#include "engine/tunnel_mode.h"
#include "platform/desktop_proxy.h"
#include "platform/platform_command_runner.h"

namespace mivra::shell {
namespace {

RuleUpdaterSettings real_rule_sources() {
  RuleUpdaterSettings sources;
  sources.geosite_primary_url =
      "https://cdn.jsdelivr.net/gh/SagerNet/sing-geosite@rule-set/geosite-cn.srs";
  sources.geosite_mirror_url =
      "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs";
  sources.chnroutes_primary_url =
      "https://cdn.jsdelivr.net/gh/misakaio/chnroutes2@master/chnroutes.txt";
  sources.chnroutes_mirror_url =
      "https://raw.githubusercontent.com/misakaio/chnroutes2/master/chnroutes.txt";
  return sources;
}

adblock::AdblockUpdaterSettings real_block_list_sources() {
  adblock::AdblockUpdaterSettings sources;
  sources.raw_url = "https://raw.githubusercontent.com/AdAway/adaway.github.io/master/hosts.txt";
  sources.cdn_url = "https://cdn.jsdelivr.net/gh/AdAway/adaway.github.io@master/hosts.txt";
  return sources;
}

}  // namespace

EngineSettings real_engine_settings() {
  CommandRunner& platform = platform::platform_command_runner();
  EngineSettings settings(platform, TunHelperSite{fs::path(kTunHelperInstallDir), platform});
  settings.desktop_proxy = platform::desktop_proxy_settings();
  settings.connectivity_check_urls = {
      "https://www.gstatic.com/generate_204",
      "https://cp.cloudflare.com/generate_204",
      "https://connectivitycheck.gstatic.com/generate_204",
  };
  settings.rule_updater = real_rule_sources();
  settings.latency_http_url = "http://cp.cloudflare.com/generate_204";
  settings.latency_https_url = "https://www.gstatic.com/generate_204";
  settings.batch_dns_server = "223.5.5.5";
  settings.download_url = "https://speed.cloudflare.com/__down?bytes=1000000";
  settings.server_lookup = system_lookup;
  return settings;
}

AgentEndpoints real_agent_endpoints() {
  AgentEndpoints endpoints(system_lookup);
  endpoints.exit_trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  endpoints.exit_ip_echo_url = "https://api.ipify.org";
  return endpoints;
}

ShellSettings real_shell_settings() {
  return ShellSettings{real_engine_settings(),
                       real_block_list_sources(),
                       {},
                       platform::platform_command_runner(),
                       real_agent_endpoints()};
}

}  // namespace mivra::shell
