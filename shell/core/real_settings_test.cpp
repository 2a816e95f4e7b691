#include "shell/core/real_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host_lookup.h"
#include "base/ip_address.h"
#include "base/url.h"
#include "platform/desktop_proxy.h"
#include "platform/platform_command_runner.h"

namespace mivra::shell {
namespace {

// The program's settings are the only ones with real endpoints: every one of them must be there,
// since the libraries start from none and an endpoint left out fails only in the field.
TEST(RealSettings, EveryEndpointIsAPublicWebAddress) {
  const ShellSettings settings = real_shell_settings();
  const EngineSettings& engine = settings.engine;
  const RuleUpdaterSettings& rules = engine.rule_updater;
  std::vector<std::string> urls = engine.connectivity_check_urls;
  urls.insert(urls.end(),
              {engine.latency_http_url, engine.latency_https_url, engine.download_url,
               rules.geosite_primary_url, rules.geosite_mirror_url, rules.chnroutes_primary_url,
               rules.chnroutes_mirror_url, settings.adblock.raw_url, settings.adblock.cdn_url,
               settings.agent.exit_trace_url, settings.agent.exit_ip_echo_url});
  EXPECT_EQ(engine.connectivity_check_urls.size(), 3u);
  for (const std::string& url : urls) {
    const UrlParse parsed = parse_url(url);
    ASSERT_TRUE(parsed.url) << url;
    EXPECT_TRUE(parsed.url->scheme == "https" || parsed.url->scheme == "http") << url;
    EXPECT_EQ(parsed.url->host_kind, UrlHostKind::kDomain) << url;
    EXPECT_NE(parsed.url->host.find('.'), std::string::npos) << url;
  }
  const auto dns = parse_ip_address(engine.batch_dns_server);
  ASSERT_TRUE(dns) << engine.batch_dns_server;
  EXPECT_FALSE(dns->is_v6);
  EXPECT_TRUE(settings.agent.direct_probe_connect_to.empty());
}

TEST(RealSettings, SystemToolsAndNamesGoToThePlatform) {
  const ShellSettings settings = real_shell_settings();
  CommandRunner* const platform = &platform::platform_command_runner();
  EXPECT_EQ(&settings.engine.system_proxy_runner.get(), platform);
  EXPECT_EQ(settings.engine.desktop_proxy, platform::desktop_proxy_settings());
  EXPECT_EQ(&settings.engine.scutil_runner.get(), platform);
  EXPECT_EQ(&settings.engine.tun_helper.runner.get(), platform);
  EXPECT_EQ(&settings.tools.get(), platform);
  EXPECT_EQ(settings.engine.tun_helper.helper_path(),
            "/Library/Application Support/MIVRA/mivra-tun-helper");
  using Lookup = decltype(&system_lookup);
  const Lookup* lookup = settings.agent.host_lookup.target<Lookup>();
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(*lookup, &system_lookup);
}

}  // namespace
}  // namespace mivra::shell
