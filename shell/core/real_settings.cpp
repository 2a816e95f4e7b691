#include "shell/core/real_settings.h"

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

AgentEndpoints real_agent_endpoints() {
  AgentEndpoints endpoints(system_lookup);
  endpoints.exit_trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  endpoints.exit_ip_echo_url = "https://api.ipify.org";
  return endpoints;
}

}  // namespace

OutsideEndpoints real_endpoints() {
  return OutsideEndpoints{
      .connectivity_check_urls = {"https://www.gstatic.com/generate_204",
                                  "https://cp.cloudflare.com/generate_204",
                                  "https://connectivitycheck.gstatic.com/generate_204"},
      .latency_http_url = "http://cp.cloudflare.com/generate_204",
      .latency_https_url = "https://www.gstatic.com/generate_204",
      .batch_dns_server = "223.5.5.5",
      .download_url = "https://speed.cloudflare.com/__down?bytes=1000000",
      .rule_sources = real_rule_sources(),
      .block_list_sources = real_block_list_sources(),
      .server_lookup = system_lookup,
      .agent = real_agent_endpoints(),
  };
}

ShellSettings shell_settings(OutsideEndpoints endpoints, const fs::path& tun_helper_dir,
                             CommandRunner& platform) {
  EngineSettings engine(platform, TunHelperSite{tun_helper_dir, platform});
  engine.desktop_proxy = platform::desktop_proxy_settings();
  engine.connectivity_check_urls = std::move(endpoints.connectivity_check_urls);
  engine.rule_updater = std::move(endpoints.rule_sources);
  engine.latency_http_url = std::move(endpoints.latency_http_url);
  engine.latency_https_url = std::move(endpoints.latency_https_url);
  engine.batch_dns_server = std::move(endpoints.batch_dns_server);
  engine.download_url = std::move(endpoints.download_url);
  engine.server_lookup = std::move(endpoints.server_lookup);
  return ShellSettings{std::move(engine),
                       std::move(endpoints.block_list_sources),
                       {},
                       platform,
                       std::move(endpoints.agent)};
}

ShellSettings real_shell_settings() {
  return shell_settings(real_endpoints(), fs::path(kTunHelperInstallDir),
                        platform::platform_command_runner());
}

}  // namespace mivra::shell
