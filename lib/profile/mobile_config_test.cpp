#include "profile/mobile_config.h"

#include <atomic>
#include <gtest/gtest.h>

#include "profile/config_builder.h"
#include "profile/subscription_store.h"
#include "testing/fake_app_context.h"
#include "testing/loopback_http_server.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::LoopbackHttpServer;
using testing::ScriptedResponse;
using testing::TempDir;

Json account_node() {
  return Json::parse(R"({"id":"n1","name":"A","outbounds":[
    {"type":"socks","tag":"proxy","server":"node-a.test","server_port":1080}]})");
}

class MobileConfigTest : public ::testing::Test {
 protected:
  MobileConfigTest()
      : app_(tmp_.path() / "data", MIVRA_SOURCE_RESOURCES_DIR),
        rule_server_([this](const testing::ReceivedRequest&) {
          ++rule_requests_;
          return ScriptedResponse::text(404, "");
        }) {
    for (std::string* url : {&sources_.geosite_primary_url, &sources_.geosite_mirror_url,
                             &sources_.chnroutes_primary_url, &sources_.chnroutes_mirror_url}) {
      *url = rule_server_.url("/rules");
    }
  }

  MobileConfigRequest request(bool smart_split) {
    return {"n1", smart_split, "token", Json::array({account_node()}).get<Json::array_t>(),
            std::nullopt};
  }

  TempDir tmp_;
  FakeAppContext app_;
  std::atomic<int> rule_requests_{0};
  LoopbackHttpServer rule_server_;
  RuleUpdaterSettings sources_;
};

TEST_F(MobileConfigTest, ExportDropsTheDesktopOnlyTunSettings) {
  const auto text = build_mobile_config(app_, request(false), sources_);
  ASSERT_TRUE(text.ok()) << text.error();
  const Json exported = Json::parse(text.value());
  EXPECT_EQ(to_compact(exported), text.value());

  Json desktop = make_config(app_, account_node(), false, TunnelMode::kProxy).value();
  EXPECT_EQ(desktop["inbounds"][0]["strict_route"], true);
  desktop["inbounds"][0].erase("strict_route");
  EXPECT_EQ(exported, desktop);
  EXPECT_FALSE(exported["inbounds"][0].contains("interface_name"));
  EXPECT_EQ(rule_requests_, 0);
}

TEST_F(MobileConfigTest, SmartSplitIgnoresAFailedRuleRefresh) {
  const auto text = build_mobile_config(app_, request(true), sources_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_GT(rule_requests_, 0);
  const Json exported = Json::parse(text.value());
  EXPECT_EQ(exported["route"]["rule_set"][0]["tag"], "geosite-cn");
}

TEST_F(MobileConfigTest, NodeResolutionErrorsPassThrough) {
  MobileConfigRequest signed_out = request(false);
  signed_out.token.reset();
  const auto text = build_mobile_config(app_, signed_out, sources_);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), resolve_node(app_, "n1", std::nullopt, signed_out.nodes).error());
}

}  // namespace
}  // namespace mivra
