/*
 * Checks how subscription nodes are saved, summarised, resolved and chained, against an encrypted
 * record in a temporary directory. The save tests go through save_subscription and read the record
 * back, so they cover both the answer and what was stored. The resolution tests write a hand-made
 * record with store_raw instead, because it holds shapes a save would refuse or rewrite. Error
 * texts are compared in full, so rewording a message in the program means changing it here too.
 */
#include "profile/subscription_store.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/vault.h"
#include "testing/fake_app_context.h"
#include "testing/temp_dir.h"

namespace mivra {
namespace {

using testing::FakeAppContext;
using testing::TempDir;

// The tag is deliberately not "proxy": a save has to re-tag this outbound, while a record written
// raw keeps "anything" and so has no outbound that its proxy tag finds.
Json proxy_outbound(const std::string& server = "node-a.example.test") {
  return Json{{"type", "vless"},
              {"tag", "anything"},
              {"server", server},
              {"server_port", 443},
              {"uuid", "u"}};
}

// The outbounds parameter is any JSON value, not just an array, so that the refusal table can pass
// an empty list or a bare object. An id of "a" gives the name "Node a", which the expected texts
// below rely on.
Json node(const std::string& id, Json outbounds = Json::array({proxy_outbound()})) {
  return Json{{"id", id}, {"name", "Node " + id}, {"region", "JP"}, {"outbounds", outbounds}};
}

class SubscriptionStore : public ::testing::Test {
 protected:
  // The paths handed to app_ come from dir_, so dir_ must stay declared before app_: members are
  // built in declaration order and destroyed in reverse.
  SubscriptionStore() : app_(dir_.path() / "data", dir_.path() / "resources") {}

  Result<SavedSubscription> save(const Json::array_t& nodes) {
    return save_subscription(app_, "https://sub.example.test/s", nodes, std::nullopt, std::nullopt);
  }
  // Stores a record as it is, bypassing the vetting of a save.
  void store_raw(const Json& record) {
    // The test may not have saved anything yet, so the directory is made first; creating one that
    // exists is not an error.
    std::filesystem::create_directories(dir_.path() / "data");
    // A fatal assertion in a helper returns from the helper alone, so a calling test body would
    // run on after a failed write.
    ASSERT_TRUE(
        encrypted_write(dir_.path() / "data" / kSubscriptionFileName, to_compact(record)).ok());
  }

  TempDir dir_;
  FakeAppContext app_;
};

// Tries both sides of the range: 500 nodes are accepted, while 501 and 0 get the same error.
TEST_F(SubscriptionStore, NodeCountMustBeOneTo500) {
  Json::array_t nodes;
  for (int i = 0; i < 500; ++i) nodes.push_back(node("n" + std::to_string(i)));
  Result<SavedSubscription> accepted = save(nodes);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted.value().nodes.size(), 500u);

  // Taken after the accepted save, so the comparison at the end shows that neither refused list
  // replaced or emptied the record.
  const std::string before = to_compact(*read_subscription(app_));
  // This makes 501 nodes, one above the limit; the list is copied into the loop's cases, next to
  // an empty one.
  nodes.push_back(node("n500"));
  for (const Json::array_t& refused : {nodes, Json::array_t{}}) {
    Result<SavedSubscription> got = save(refused);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "订阅线路数量无效。");
  }
  // A failed save leaves the stored record alone.
  EXPECT_EQ(to_compact(*read_subscription(app_)), before);
}

struct NodeShapeCase {
  std::string name;
  Json node;
  std::string error;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes a failure print the case name instead of the whole parameter.
void PrintTo(const NodeShapeCase& c, std::ostream* out) { *out << c.name; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class NodeShape : public SubscriptionStore, public ::testing::WithParamInterface<NodeShapeCase> {};

TEST_P(NodeShape, IsRefused) {
  // A valid node goes first, so the test shows that one malformed node refuses the whole save
  // rather than being skipped.
  Result<SavedSubscription> got = save({node("ok"), GetParam().node});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), GetParam().error);
  // Not even the valid node may have been written.
  EXPECT_FALSE(read_subscription(app_).has_value());
}

// A save drops outbounds of these two types, so they can pad a list without adding a proxy to it.
const Json kDirect = Json{{"type", "direct"}, {"tag", "direct"}};
const Json kDns = Json{{"type", "dns"}, {"tag", "dns-out"}};

// FiveOutbounds has one proxy and four local outbounds and is still refused as incomplete, so the
// limit of four applies before local ones are dropped. OnlyLocalOutbounds passes that count with
// two and fails because no proxy is left. UnknownProtocol gives "WireGuard" and expects
// "wireguard", the type in lower case.
INSTANTIATE_TEST_SUITE_P(
    Subscription, NodeShape,
    ::testing::Values(
        NodeShapeCase{"NotObject", Json("vless://x"), "订阅线路配置不完整。"},
        NodeShapeCase{"NoOutbounds", Json{{"id", "x"}}, "订阅线路配置不完整。"},
        NodeShapeCase{"EmptyOutbounds", node("x", Json::array()), "订阅线路配置不完整。"},
        NodeShapeCase{"OutboundsNotArray", node("x", proxy_outbound()), "订阅线路配置不完整。"},
        NodeShapeCase{"FiveOutbounds",
                      node("x", Json::array({proxy_outbound(), kDirect, kDns, kDirect, kDns})),
                      "订阅线路配置不完整。"},
        NodeShapeCase{"OnlyLocalOutbounds", node("x", Json::array({kDirect, kDns})),
                      "订阅中包含缺少有效代理服务器的线路。"},
        NodeShapeCase{"PrivateServer", node("x", Json::array({proxy_outbound("10.1.2.3")})),
                      "线路包含无效或非公网服务器地址。"},
        NodeShapeCase{"UnknownProtocol",
                      node("x", Json::array({Json{{"type", "WireGuard"},
                                                  {"server", "a.example.test"},
                                                  {"server_port", 1}}})),
                      "不支持或不允许的代理出站协议：wireguard"},
        NodeShapeCase{"OutboundNotObject", node("x", Json::array({"proxy"})),
                      "线路出站配置格式无效。"}),
    [](const auto& info) { return info.param.name; });

// A node the core could not run is left out with its reason; the others are stored.
TEST_F(SubscriptionStore, NodesWithSettingsTheCoreLacksAreSkippedWithTheirReason) {
  Json splice = proxy_outbound();
  splice["flow"] = "rprx-xtls-splice";
  Json kcp = proxy_outbound();
  kcp["transport"] = Json{{"type", "kcp"}};
  Json skipped_node = node("splice", Json::array({splice}));
  // Without a name the skipped entry must show the default "Node", the same one a stored node
  // gets.
  skipped_node.erase("name");
  // The two unsupported nodes stand between two good ones, so the order of both the skipped and
  // the stored list is tested. In "kcp" the unsupported outbound comes second, after a local one.
  Result<SavedSubscription> saved =
      save({node("a"), skipped_node, node("kcp", Json::array({kDirect, kcp})), node("b")});
  ASSERT_TRUE(saved.ok()) << saved.error();

  EXPECT_EQ(saved.value().to_json().at("skipped"), Json::parse(R"([
      {"id":"splice","name":"Node","reason":"线路使用了代理核心不支持的设置：flow rprx-xtls-splice"},
      {"id":"kcp","name":"Node kcp","reason":"线路使用了代理核心不支持的设置：transport kcp"}])"));
  const std::optional<Json> record = read_subscription(app_);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->at("nodes").size(), 2u);
  EXPECT_EQ(record->at("nodes")[0].at("id"), "a");
  EXPECT_EQ(record->at("nodes")[1].at("id"), "b");
  // Apart from `skipped`, the answer of a save must equal the summary computed from the stored
  // record, so the page sees the same state now and on a later read.
  Json answer = saved.value().to_json();
  answer.erase("skipped");
  EXPECT_EQ(answer, subscription_info(record).to_json());

  // Nothing left to store: the first reason is the answer and the stored record stays.
  Result<SavedSubscription> none = save({skipped_node, node("kcp", Json::array({kcp}))});
  // Both nodes are unsupported for different reasons; the flow of the first is expected, not the
  // transport of the second.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "线路使用了代理核心不支持的设置：flow rprx-xtls-splice");
  EXPECT_EQ(read_subscription(app_)->at("nodes").size(), 2u);

  // A fault of the subscription itself still ends the save, also after a skipped node.
  Result<SavedSubscription> faulty =
      save({skipped_node, node("x", Json::array({proxy_outbound("10.1.2.3")}))});
  ASSERT_FALSE(faulty.ok());
  EXPECT_EQ(faulty.error(), "线路包含无效或非公网服务器地址。");
}

TEST_F(SubscriptionStore, StoresSanitisedNodesWithTheirDefaults) {
  // This node lacks an id and a region, and its name is a number, so each of the three must come
  // out as its default: "node", "" and "Node".
  Json no_id = Json{{"name", 7}, {"outbounds", Json::array({kDirect, proxy_outbound()})}};
  std::string chinese_id;
  // The character takes three bytes in UTF-8, so this id is 100 characters but 300 bytes long.
  for (int i = 0; i < 100; ++i) chinese_id += "线";
  Json chinese = node(chinese_id);
  Result<SavedSubscription> saved =
      save_subscription(app_, "https://sub.example.test/s", {no_id, chinese},
                        Json{{"uploadBytes", 1}}, std::uint64_t{1767225600});
  ASSERT_TRUE(saved.ok()) << saved.error();

  const std::optional<Json> record = read_subscription(app_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->at("url"), "https://sub.example.test/s");
  EXPECT_EQ(record->at("traffic"), (Json{{"uploadBytes", 1}}));
  EXPECT_EQ(record->at("expireAt"), 1767225600);
  // The caller passes no time, so the save supplies the value and the test can check no more than
  // its type.
  EXPECT_TRUE(record->at("updatedAt").is_string());
  EXPECT_FALSE(record->contains("userinfoCheckedAt"));
  const Json& first = record->at("nodes").at(0);
  EXPECT_EQ(first.at("id"), "node");
  EXPECT_EQ(first.at("name"), "Node");
  EXPECT_EQ(first.at("region"), "");
  EXPECT_EQ(first.at("proxyTag"), "proxy");
  // The "direct" outbound is dropped; the proxy is re-tagged.
  ASSERT_EQ(first.at("outbounds").size(), 1u);
  EXPECT_EQ(first.at("outbounds").at(0).at("tag"), "proxy");
  EXPECT_EQ(first.at("outbounds").at(0).at("server"), "node-a.example.test");
  std::string ninety_six;
  // The limit is 96 characters, not bytes: 288 of the 300 bytes stay, and no character is split.
  for (int i = 0; i < 96; ++i) ninety_six += "线";
  EXPECT_EQ(record->at("nodes").at(1).at("id"), ninety_six);

  const SubscriptionState& state = saved.value();
  EXPECT_TRUE(state.configured);
  EXPECT_EQ(state.host, "sub.example.test");
  ASSERT_EQ(state.nodes.size(), 2u);
  // The prefix belongs to the summary; the record holds the bare id "node", as checked above.
  EXPECT_EQ(state.nodes[0].id, "direct:node");
  EXPECT_EQ(state.nodes[0].name, "Node");
  EXPECT_EQ(state.nodes[1].id, "direct:" + ninety_six);
  EXPECT_EQ(state.to_json(), subscription_info(record).to_json());
}

TEST_F(SubscriptionStore, SavingAgainDropsTheRefreshStamp) {
  // The stamp is put in by hand, since a save does not write it. Its absence afterwards shows that
  // the new record replaces the old one instead of being merged into it.
  store_raw(Json{
      {"url", "https://old.example.test/"}, {"nodes", Json::array()}, {"userinfoCheckedAt", 5}});
  ASSERT_TRUE(save({node("a")}).ok());
  EXPECT_FALSE(read_subscription(app_)->contains("userinfoCheckedAt"));
}

struct InfoCase {
  std::string name;
  std::optional<Json> record;
  std::string expected;
};
void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.name; }

// No vault or app context is needed here, because subscription_info works on the record it is
// handed.
class SubscriptionInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(SubscriptionInfo, Summarises) {
  // The whole compact text is compared, so a missing key or an absent null fails as well as a
  // wrong value.
  EXPECT_EQ(to_compact(subscription_info(GetParam().record).to_json()), GetParam().expected);
}

// NotObject still counts as configured, because a record exists even though nothing can be read
// from it. UpperCaseHostWithPort expects the host in lower case without port 8443, while the url
// stays as stored. Its three nodes give three entries: those without a text id get the bare
// "direct:", those without a text name the default one. Ipv6Host keeps the brackets, and its
// `nodes` text gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Subscription, SubscriptionInfo,
    ::testing::Values(
        InfoCase{"None", std::nullopt,
                 R"({"configured":false,"expireAt":null,"host":"","nodes":[],"traffic":null,)"
                 R"("updatedAt":null,"url":null})"},
        InfoCase{"NotObject", Json::array({1}),
                 R"({"configured":true,"expireAt":null,"host":"","nodes":[],"traffic":null,)"
                 R"("updatedAt":null,"url":null})"},
        InfoCase{"UpperCaseHostWithPort",
                 Json{{"url", "HTTPS://Sub.EXAMPLE.test:8443/x"},
                      {"updatedAt", "t"},
                      {"traffic", 3},
                      {"expireAt", 4},
                      {"nodes", Json::array({Json{{"id", "a"}, {"name", "A"}, {"region", "JP"}},
                                             Json{{"id", 1}, {"name", 2}}, Json("x")})}},
                 R"({"configured":true,"expireAt":4,"host":"sub.example.test","nodes":[)"
                 R"({"id":"direct:a","name":"A","region":"JP"},)"
                 R"({"id":"direct:","name":"线路","region":""},)"
                 R"({"id":"direct:","name":"线路","region":""}],"traffic":3,)"
                 R"("updatedAt":"t","url":"HTTPS://Sub.EXAMPLE.test:8443/x"})"},
        InfoCase{"Ipv6Host", Json{{"url", "https://[2001:DB8::1]:99/"}, {"nodes", "x"}},
                 R"({"configured":true,"expireAt":null,"host":"[2001:db8::1]","nodes":[],)"
                 R"("traffic":null,"updatedAt":null,"url":"https://[2001:DB8::1]:99/"})"},
        InfoCase{"NotUrl", Json{{"url", "sub.example.test/x"}},
                 R"({"configured":true,"expireAt":null,"host":"","nodes":[],"traffic":null,)"
                 R"("updatedAt":null,"url":"sub.example.test/x"})"},
        InfoCase{"UrlNotText", Json{{"url", 5}},
                 R"({"configured":true,"expireAt":null,"host":"","nodes":[],"traffic":null,)"
                 R"("updatedAt":null,"url":5})"}),
    [](const auto& info) { return info.param.name; });

// The "direct:" prefix of the id overrides the given source with "subscription"; other ids keep
// "account". The protocol is the type of the first outbound, or "vless" when there is none.
TEST(NodeMetadata, SummarisesWithoutOutbounds) {
  EXPECT_EQ(to_compact(sanitize_node_metadata(Json{{"id", "direct:abc"}}, "account").to_json()),
            R"({"id":"direct:abc","name":"VPN 节点","protocol":"vless","region":"",)"
            R"("source":"subscription"})");
  EXPECT_EQ(to_compact(
                sanitize_node_metadata(Json{{"id", "7"},
                                            {"name", "Tokyo"},
                                            {"region", "JP"},
                                            {"outbounds", Json::array({Json{{"type", "trojan"}}})}},
                                       "account")
                    .to_json()),
            R"({"id":"7","name":"Tokyo","protocol":"trojan","region":"JP","source":"account"})");
  EXPECT_EQ(to_compact(sanitize_node_metadata(Json("x"), "account").to_json()),
            R"({"id":"node","name":"VPN 节点","protocol":"vless","region":"","source":"account"})");
  // The colon is part of the prefix, so a plain "direct" is an ordinary account id.
  EXPECT_EQ(sanitize_node_metadata(Json{{"id", "direct"}}, "account").source, "account");
  // An outbound that is text instead of an object has no type, and the default protocol applies.
  EXPECT_EQ(sanitize_node_metadata(Json{{"outbounds", Json::array({"vmess"})}}, "a").protocol,
            "vless");
}

// ---- node resolution ----

class NodeResolution : public SubscriptionStore {
 protected:
  // The record holds a duplicate id, a node without an id, a node whose "proxy" outbound is of
  // type "direct", and one without an outbound tagged "proxy". The `marker` fields tell apart
  // nodes that share an id or lack one. The detour of the first "x" is there so that the chain
  // test can see it replaced.
  void SetUp() override {
    Json second_outbound = proxy_outbound("node-b.example.test");
    store_raw(Json{
        {"url", "https://sub.example.test/s"},
        {"updatedAt", "t"},
        {"nodes", Json::array({
                      node("x", Json::array({Json{{"type", "vless"},
                                                  {"tag", "proxy"},
                                                  {"server", "node-a.example.test"},
                                                  {"server_port", 443},
                                                  {"detour", "elsewhere"}}})),
                      Json{{"id", "x"}, {"marker", 2}},
                      Json{{"name", "no id"}, {"marker", 3}},
                      node("y", Json::array({Json{{"type", "trojan"},
                                                  {"tag", "proxy"},
                                                  {"server", "node-b.example.test"},
                                                  {"server_port", 8443},
                                                  {"password", "p"}}})),
                      node("direct", Json::array({Json{{"type", "direct"}, {"tag", "proxy"}}})),
                      Json{{"id", "untagged"}, {"outbounds", Json::array({proxy_outbound()})}},
                  })}});
  }
};

TEST_F(NodeResolution, ImportedNodesComeFromTheVault) {
  // Neither a token nor an account list is given: imported nodes resolve while signed out.
  Result<Json> x = resolve_node(app_, "direct:x", std::nullopt, {});
  ASSERT_TRUE(x.ok()) << x.error();
  EXPECT_EQ(x.value().at("id"), "x");
  EXPECT_FALSE(x.value().contains("marker"));  // the first of two with the same id
  // After the prefix the id is empty, which matches the stored node without an id. The summaries
  // give such nodes this same bare "direct:".
  Result<Json> no_id = resolve_node(app_, "direct:", std::nullopt, {});
  ASSERT_TRUE(no_id.ok()) << no_id.error();
  EXPECT_EQ(no_id.value().at("marker"), 3);
  // The token and the account node are there to show that an unknown imported id is an error and
  // does not fall back to the account list.
  Result<Json> missing = resolve_node(app_, "direct:zzz", "token", {node("a")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "订阅线路不存在，请重新导入订阅链接。");
}

// Runs outside the fixture, whose SetUp would store a record.
TEST(NodeResolutionWithoutRecord, ImportedNodeNeedsASubscription) {
  TempDir dir;
  FakeAppContext app(dir.path(), dir.path());
  Result<Json> got = resolve_node(app, "direct:x", "token", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "订阅线路不存在，请重新导入订阅链接。");
}

TEST_F(NodeResolution, AccountNodesComeFromTheList) {
  // The text entry in front must be passed over in the search for "b", yet it is what an unknown
  // id falls back to, being the first of the list.
  const Json::array_t list = {Json("junk"), node("a"), node("b")};
  Result<Json> b = resolve_node(app_, "b", "token", list);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value(), node("b"));
  Result<Json> unknown = resolve_node(app_, "zzz", " ", list);  // blanks count as a token
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(unknown.value(), Json("junk"));

  // A missing and an empty token both count as signed out, and the error comes even though "b" is
  // in the list.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    Result<Json> signed_out = resolve_node(app_, "b", token, list);
    ASSERT_FALSE(signed_out.ok());
    EXPECT_EQ(signed_out.error(), "登录状态已失效，请重新登录。");
  }
  Result<Json> empty = resolve_node(app_, "b", "token", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "账户当前没有可用线路，请联系管理员配置服务节点。");
}

TEST_F(NodeResolution, ChainedNodeShape) {
  // The local outbound comes first, so the entry's proxy has to be found by its tag and not by
  // position. Its detour "x" must be gone from the chain, while the exit's "elsewhere" must become
  // "chain-entry".
  const Json entry = node("acct", Json::array({kDirect, Json{{"type", "vmess"},
                                                             {"tag", "proxy"},
                                                             {"server", "entry.example.test"},
                                                             {"server_port", 443},
                                                             {"uuid", "u"},
                                                             {"detour", "x"}}}));
  Result<Json> chained = resolve_chained_node(app_, entry, "acct", std::string("direct:x"));
  ASSERT_TRUE(chained.ok()) << chained.error();
  // The chain carries the entry's id and name, so status and a restart name the entry.
  EXPECT_EQ(to_compact(chained.value()),
            R"({"id":"acct","name":"Node acct","outbounds":[)"
            R"({"server":"entry.example.test","server_port":443,"tag":"chain-entry",)"
            R"("type":"vmess","uuid":"u"},)"
            R"({"detour":"chain-entry","server":"node-a.example.test","server_port":443,)"
            R"("tag":"chain-exit","type":"vless"}],"proxyTag":"chain-exit"})");

  // An imported entry works the same way; no chain id leaves the entry as it is.
  Result<Json> imported_entry = resolve_node(app_, "direct:y", std::nullopt, {});
  ASSERT_TRUE(imported_entry.ok());
  Result<Json> both_imported =
      resolve_chained_node(app_, imported_entry.value(), "direct:y", std::string("direct:x"));
  ASSERT_TRUE(both_imported.ok()) << both_imported.error();
  // The entry comes first in the chain, and node-b is the server of "y".
  EXPECT_EQ(both_imported.value().at("outbounds").at(0).at("server"), "node-b.example.test");
  // An empty chain id means the same as none.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    Result<Json> unchained = resolve_chained_node(app_, entry, "acct", none);
    ASSERT_TRUE(unchained.ok());
    EXPECT_EQ(unchained.value(), entry);
  }
}

struct ChainCase {
  std::string name;
  std::string entry_id;
  std::string chain_id;
  std::string error;
};
void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

// Builds on NodeResolution because the exits are looked up in the record its SetUp stores.
class ChainRefusal : public NodeResolution, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainRefusal, Fails) {
  const ChainCase& c = GetParam();
  Json entry = node("acct", Json::array({Json{{"type", "vmess"},
                                              {"tag", "proxy"},
                                              {"server", "entry.example.test"},
                                              {"server_port", 443}}}));
  // An imported entry is read from the record, so that the node and its id belong together; the
  // account entry above is used for the other cases.
  if (c.entry_id.starts_with("direct:"))
    entry = resolve_node(app_, c.entry_id, std::nullopt, {}).value();
  Result<Json> got = resolve_chained_node(app_, entry, c.entry_id, c.chain_id);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), c.error);
}

// SameAsEntry fails although "x" exists, and AccountExit fails on the missing prefix.
// "direct:direct" is the stored id "direct": its outbound has the right tag but the type "direct",
// so it is no proxy hop. The outbound of "untagged" is tagged "anything", so the search by proxy
// tag finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Subscription, ChainRefusal,
    ::testing::Values(
        ChainCase{"SameAsEntry", "direct:x", "direct:x",
                  "链式代理出口必须是另一条已导入的本机订阅线路。"},
        ChainCase{"AccountExit", "acct", "b", "链式代理出口必须是另一条已导入的本机订阅线路。"},
        ChainCase{"UnknownExit", "acct", "direct:zzz", "订阅线路不存在，请重新导入订阅链接。"},
        ChainCase{"DirectExit", "acct", "direct:direct", "链式代理需要两条代理线路。"},
        ChainCase{"ExitWithoutProxyTag", "acct", "direct:untagged",
                  "链式代理线路缺少可用的代理出站。"}),
    [](const auto& info) { return info.param.name; });

TEST(FindOutbound, PicksTheFirstWithTheProxyTag) {
  // The `n` values tell apart two outbounds with the same tag.
  const Json a = Json{{"tag", "proxy"}, {"n", 1}};
  const Json b = Json{{"tag", "chain-exit"}, {"n", 2}};
  const Json c = Json{{"tag", "proxy"}, {"n", 3}};
  // Text and the outbound with another tag are passed over, and of the two matches the earlier one
  // wins.
  EXPECT_EQ(find_outbound_by_proxy_tag(Json{{"outbounds", Json::array({"s", b, a, c})}}).value(),
            a);
  EXPECT_EQ(find_outbound_by_proxy_tag(
                Json{{"proxyTag", "chain-exit"}, {"outbounds", Json::array({a, b})}})
                .value(),
            b);
  // A `proxyTag` that is not text counts as missing, so "proxy" is searched for.
  EXPECT_EQ(
      find_outbound_by_proxy_tag(Json{{"proxyTag", 5}, {"outbounds", Json::array({b, c})}}).value(),
      c);
  // Covers a node that is not an object, an empty list, an object in place of the list, and a list
  // without the tag.
  for (const Json& bad : {Json("x"), Json{{"outbounds", Json::array()}}, Json{{"outbounds", a}},
                          Json{{"outbounds", Json::array({b})}}}) {
    Result<Json> got = find_outbound_by_proxy_tag(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "链式代理线路缺少可用的代理出站。");
  }
}

}  // namespace
}  // namespace mivra
