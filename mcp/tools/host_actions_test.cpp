#include "mcp/tools/host_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/files.h"
#include "mcp/service/testing/agent_test_support.h"
#include "profile/vault.h"
#include "testing/loopback_http_server.h"

namespace mivra {
namespace {

using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using testing::ScriptedResponse;

Json node(const std::string& id) { return Json{{"id", id}, {"name", id + " name"}}; }

std::vector<std::string> ids(const Json::array_t& nodes) {
  std::vector<std::string> out;
  for (const Json& n : nodes) out.push_back(n.value("id", "?"));
  return out;
}

// An app whose account server is a loopback double answering the scripted response.
class AuthorisedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(world_.root.path() / "resources");
    std::filesystem::create_directories(world_.data_dir());
    Json config = Json{{"apiBaseUrl", server_.url("/api-root/")}};
    ASSERT_TRUE(
        write_file(world_.root.path() / "resources" / "app-config.json", to_compact(config)).ok());
  }

  void sign_in(const std::string& token) {
    ASSERT_TRUE(set_session(world_.data_dir(), token).ok());
  }
  void import_nodes(const Json& nodes) {
    ASSERT_TRUE(
        encrypted_write(world_.data_dir() / kSubscriptionFileName,
                        to_compact(Json{{"url", "https://sub.example/x"}, {"nodes", nodes}}))
            .ok());
  }
  void answer(ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }

  mcp_test::AgentWorld world_;
  std::mutex mutex_;
  ScriptedResponse response_ = ScriptedResponse::text(
      200, to_compact(Json{{"nodes", Json::array({node("hk-1"), node("jp-2")})}}));
  LoopbackHttpServer server_{[this](const ReceivedRequest&) {
    std::lock_guard lock(mutex_);
    return response_;
  }};
};

TEST_F(AuthorisedNodes, FetchesTheAccountListOnceAndKeepsIt) {
  sign_in("tok-123");
  import_nodes(Json::array({node("a"), node("direct:b"), Json{{"id", 7}}, Json::object(),
                            node("direct"), node("direct:")}));
  const Json::array_t first = list_authorized_nodes(world_.env);
  EXPECT_EQ(ids(first),
            (std::vector<std::string>{"hk-1", "jp-2", "direct:a", "direct:b", "direct:sub",
                                      "direct:sub", "direct:direct", "direct:"}));
  // Nodes pass through unchanged apart from the imported ids.
  EXPECT_EQ(first[0], node("hk-1"));
  EXPECT_EQ(first[2]["name"], "a name");
  ASSERT_EQ(server_.requests().size(), 1u);
  const ReceivedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api-root/api/client/nodes");
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(sent.headers.count("user-agent"), 0u);
  EXPECT_EQ(ids(world_.env.state->account_nodes.get()), (std::vector<std::string>{"hk-1", "jp-2"}));

  // The kept list serves later calls, whatever the session.
  ASSERT_TRUE(clear_session(world_.data_dir()).ok());
  EXPECT_EQ(list_authorized_nodes(world_.env), first);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AuthorisedNodes, WithoutASessionOnlyImportedNodesAndNoRequest) {
  import_nodes(Json::array({node("a")}));
  EXPECT_EQ(ids(list_authorized_nodes(world_.env)), (std::vector<std::string>{"direct:a"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AuthorisedNodes, AnUnusableAnswerLeavesTheAccountListEmptySoTheNextCallAsksAgain) {
  sign_in("tok");
  import_nodes(Json::array({node("a")}));
  const std::vector<ScriptedResponse> unusable = {
      ScriptedResponse::text(401, R"({"nodes":[{"id":"x"}]})"),
      ScriptedResponse::text(500, "oops"),
      ScriptedResponse::text(200, "not json"),
      ScriptedResponse::text(200, R"({"nodes":{"id":"x"}})"),
      ScriptedResponse::text(200, R"([{"id":"x"}])"),
      ScriptedResponse::text(200, R"({"nodes":[]})"),
  };
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    answer(unusable[i]);
    EXPECT_EQ(ids(list_authorized_nodes(world_.env)), (std::vector<std::string>{"direct:a"}))
        << "answer " << i;
    EXPECT_TRUE(world_.env.state->account_nodes.get().empty());
    EXPECT_EQ(server_.requests().size(), i + 1);
  }
}

TEST_F(AuthorisedNodes, AServerThatDoesNotAnswerIsAbandoned) {
  sign_in("tok");
  ScriptedResponse hang;
  hang.hang = true;
  answer(hang);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_authorized_nodes(world_.env).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(McpHostDisconnect, AnswersThePolicyVersionAlsoWhenNothingRuns) {
  mcp_test::AgentWorld world;
  world.runtime().policy.with([](RoutingPolicyState& policy) { policy.policy_version = 7; });
  const std::uint64_t generation = world.env.state->connect_generation.load();
  auto answer = host_disconnect(world.env, world.engine);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(to_compact(answer.value()),
            R"({"connected":false,"policyVersion":7,"status":"disconnected"})");
  // A connect still starting would have given up.
  EXPECT_EQ(world.env.state->connect_generation.load(), generation + 1);
}

}  // namespace
}  // namespace mivra
