#include "mcp/tools/vpn_status.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "mcp/tools/testing/probe_test_support.h"
#include "mcp/service/runtime.h"
#include "testing/refusing_lookup.h"

namespace mivra {
namespace {

using testing::ReceivedRequest;
using testing::ScriptedResponse;

class VpnStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoints_.exit_trace_url = world_.web_url("trace.test", "/cdn-cgi/trace");
    endpoints_.exit_ip_echo_url = world_.web_url("trace.test", "/ip");
  }
  Json status(ExitProbe exit_probe = ExitProbe::kMeasure) {
    auto answer = host_vpn_status(world_.env, exit_probe, settings_, endpoints_);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? answer.value() : Json();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const ReceivedRequest& r : world_.web.requests()) out.push_back(r.target);
    return out;
  }

  mcp_test::ProbeWorld world_;
  EngineSettings settings_ = world_.engine.settings;
  AgentEndpoints endpoints_{mivra::testing::refusing_lookup};
};

TEST_F(VpnStatus, TheTracePageThroughTheTunnelGivesTheExit) {
  world_.connect();
  world_.answer_with([](const ReceivedRequest&) {
    return ScriptedResponse::text(
        200,
        "fl=12\r\nip=  203.0.113.9 \r\nloc= NL\ncolo=AMS \nip=203.0.113.10\nipv6=2001:db8::1\n");
  });
  const Json answer = status();
  const Json& exit = answer["exitInfo"];
  ASSERT_TRUE(exit.is_object()) << answer;
  EXPECT_EQ(exit["exitIp"], "203.0.113.10");  // a later line wins
  EXPECT_EQ(exit["country"], "NL");
  EXPECT_EQ(exit["colo"], "AMS");
  EXPECT_EQ(exit["probeEndpoint"], endpoints_.exit_trace_url);
  EXPECT_TRUE(exit["latencyMs"].is_number_unsigned());
  EXPECT_EQ(exit.size(), 5u);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/cdn-cgi/trace"}));
  // The request left through the node: only the node's upstream knows the trace host.
  const std::string expected_target = "trace.test:" + std::to_string(world_.web.port());
  ASSERT_FALSE(world_.engine.upstream.targets().empty());
  EXPECT_EQ(world_.engine.upstream.targets().back(), expected_target);

  EXPECT_EQ(answer["connected"], true);
  EXPECT_EQ(answer["tunnelMode"], "proxy");
  EXPECT_EQ(answer["preferredTunnelMode"], "proxy");
  EXPECT_EQ(answer["currentNode"], (Json{{"id", "node-a"},
                                         {"name", "node-a"},
                                         {"protocol", "socks"},
                                         {"region", ""},
                                         {"source", "account"}}));
  EXPECT_EQ(answer.size(), 11u);
}

TEST_F(VpnStatus, WithoutAnAddressOnTheTracePageTheEchoServiceAnswers) {
  world_.connect();
  world_.answer_with([](const ReceivedRequest& r) {
    if (r.target == "/ip?format=json")
      return ScriptedResponse::text(200, R"({"ip":"198.51.100.7"})");
    return ScriptedResponse::text(200, "loc=NL\nip=\n");
  });
  const Json exit = status()["exitInfo"];
  EXPECT_EQ(exit, (Json{{"country", nullptr},
                        {"exitIp", "198.51.100.7"},
                        {"latencyMs", exit["latencyMs"]},
                        {"probeEndpoint", endpoints_.exit_ip_echo_url}}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/cdn-cgi/trace", "/ip?format=json"}));
}

TEST_F(VpnStatus, FailingEndpointsLeaveTheExitUnknown) {
  world_.connect();
  const std::vector<std::pair<ScriptedResponse, ScriptedResponse>> cases = {
      {ScriptedResponse::text(500, "ip=1.2.3.4"), ScriptedResponse::text(200, "not json")},
      {ScriptedResponse::text(404, ""), ScriptedResponse::text(200, R"({"ip":7})")},
      {ScriptedResponse::text(200, "nothing"), ScriptedResponse::text(503, R"({"ip":"1.2.3.4"})")},
  };
  for (const auto& [trace, echo] : cases) {
    world_.answer_with([trace, echo](const ReceivedRequest& r) {
      return r.target.starts_with("/ip") ? echo : trace;
    });
    const Json answer = status();
    EXPECT_TRUE(answer["exitInfo"].is_null()) << answer;
    EXPECT_EQ(answer["connected"], true);
  }
}

TEST_F(VpnStatus, EndpointsNeverGivenLeaveTheExitUnknown) {
  world_.connect();
  endpoints_ = AgentEndpoints(mivra::testing::refusing_lookup);
  const Json answer = status();
  EXPECT_TRUE(answer["exitInfo"].is_null()) << answer;
  EXPECT_EQ(answer["connected"], true);
  EXPECT_TRUE(world_.web.requests().empty());
}

TEST_F(VpnStatus, WithoutTheLocalPortNothingIsSent) {
  world_.connect();
  world_.state->local_proxy_port.set(std::nullopt);
  // An endpoint this machine reaches directly: a request outside the tunnel would get there.
  endpoints_.exit_trace_url = world_.web.url("/cdn-cgi/trace");
  endpoints_.exit_ip_echo_url = world_.web.url("/ip");
  const Json answer = status();
  EXPECT_TRUE(answer["exitInfo"].is_null());
  EXPECT_EQ(answer["connected"], true);
  EXPECT_TRUE(world_.web.requests().empty());
}

TEST_F(VpnStatus, NotConnectedOrNotAskedSendsNothingAndStillGivesThePolicy) {
  world_.env.runtime()->policy.with([](RoutingPolicyState& policy) {
    policy.policy_version = 4;
    policy.smart_split = false;
    policy.last_diff_summary = Json{{"added", 1}};
  });
  Json answer = status();
  EXPECT_EQ(answer["connected"], false);
  EXPECT_TRUE(answer["tunnelMode"].is_null());
  EXPECT_TRUE(answer["currentNode"].is_null());
  EXPECT_TRUE(answer["exitInfo"].is_null());
  EXPECT_EQ(answer["activeCustomRuleCount"], 0);
  EXPECT_EQ(answer["customRules"], Json::array());
  EXPECT_EQ(answer["policyVersion"], 4);
  EXPECT_EQ(answer["smartSplit"], false);
  EXPECT_EQ(answer["lastDiffSummary"], (Json{{"added", 1}}));
  EXPECT_EQ(answer["lastSnapshotId"], std::string(kInitialSnapshotId));

  world_.connect();
  // A running tunnel is described by its own smart-split flag (off here), not the policy's.
  world_.env.runtime()->policy.with([](RoutingPolicyState& policy) { policy.smart_split = true; });
  answer = status(ExitProbe::kSkip);
  EXPECT_EQ(answer["connected"], true);
  EXPECT_EQ(answer["smartSplit"], false);
  EXPECT_TRUE(answer["exitInfo"].is_null());
  EXPECT_TRUE(world_.web.requests().empty());
}

// The status only reads; the clean-up it asks for is the page's own (one clean-up for both).
TEST_F(VpnStatus, ACoreThatEndedIsForgottenAndTheSystemProxyRestored) {
  world_.connect();
  ASSERT_TRUE(world_.engine.networksetup.web_proxy().has_value());
  const pid_t core =
      world_.state->core_child.with([](std::optional<Child>& c) { return c->pid(); });
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  (void)world_.state->core_child.with([](std::optional<Child>& c) { return c->wait(); });

  const Json answer = status();
  EXPECT_EQ(answer["connected"], false);
  EXPECT_TRUE(answer["tunnelMode"].is_null());
  EXPECT_TRUE(answer["exitInfo"].is_null());
  world_.state->ended_core_cleanup.wait();
  EXPECT_FALSE(
      world_.state->core_child.with([](std::optional<Child>& c) { return c.has_value(); }));
  EXPECT_EQ(world_.engine.networksetup.web_proxy(), std::nullopt);
  EXPECT_FALSE(world_.state->local_proxy_port.get().has_value());
  EXPECT_FALSE(world_.state->active_mode.get().has_value());
  // The node stays for a reconnect.
  EXPECT_TRUE(world_.state->active_node_key.get().has_value());
  EXPECT_TRUE(world_.web.requests().empty());
  EXPECT_TRUE(engine_test::child_pids().empty());
}

}  // namespace
}  // namespace mivra
