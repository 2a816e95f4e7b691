#include "routing/service_presets.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "routing/rule_validation.h"

namespace mivra {
namespace {

std::vector<std::string> ids(const std::vector<ServicePreset>& presets) {
  std::vector<std::string> out;
  for (const ServicePreset& preset : presets) out.push_back(preset.id);
  return out;
}

TEST(ServicePresets, TheEmbeddedManifestHoldsTwelveVerifiedPresets) {
  const struct {
    std::string id, category, outbound;
    std::size_t suffixes;
  } expected[] = {
      {"alibaba", "domestic", "direct", 11}, {"amap", "domestic", "direct", 2},
      {"anthropic", "ai", "proxy", 3},       {"baidu", "domestic", "direct", 4},
      {"bilibili", "domestic", "direct", 4}, {"github", "developer", "proxy", 4},
      {"google", "ai", "proxy", 4},          {"openai", "ai", "proxy", 4},
      {"qichacha", "domestic", "direct", 2}, {"telegram", "communication", "proxy", 3},
      {"wechat", "domestic", "direct", 4},   {"xiaohongshu", "domestic", "direct", 3},
  };
  const std::vector<ServicePreset> presets =
      load_service_presets_from_json(service_preset_manifest());
  ASSERT_EQ(presets.size(), std::size(expected));
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const ServicePreset& preset = presets[i];
    EXPECT_EQ(preset.id, expected[i].id);
    EXPECT_EQ(preset.category, expected[i].category) << preset.id;
    EXPECT_EQ(preset.default_outbound, expected[i].outbound) << preset.id;
    EXPECT_EQ(preset.domain_suffix.size(), expected[i].suffixes) << preset.id;
    if (preset.category == "domestic") {
      EXPECT_EQ(preset.source, "packages/route-rules/domestic-domains.json") << preset.id;
    } else {
      EXPECT_TRUE(preset.source.starts_with("https://")) << preset.id;
    }
    // Each suffix must itself pass as a rule, lower case and without a leading dot.
    for (const std::string& suffix : preset.domain_suffix) {
      EXPECT_TRUE(is_valid_domain_pattern(suffix)) << suffix;
      EXPECT_EQ(suffix, ascii_lower(suffix));
      EXPECT_FALSE(suffix.starts_with('.'));
    }
  }
  const Json manifest = Json::parse(service_preset_manifest());
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["updatedAt"], "2026-11-14");
  EXPECT_EQ(manifest["source"], "verified-service-manifests-and-domestic-domains");
}

TEST(ServicePresets, LoaderSkipsWhatDoesNotRead) {
  const std::string good_b =
      R"({"id":"b","name":"B","category":"ai","recommendedOutbound":"proxy","sourceDoc":"d","domainSuffix":["b.com"]})";
  const std::string good_a =
      R"({"id":"a","name":"A","category":"ai","defaultOutbound":"direct","source":"s","domainSuffix":[]})";
  const std::string no_suffixes =
      R"({"id":"c","name":"C","category":"ai","recommendedOutbound":"proxy","sourceDoc":"d"})";
  const std::string both_sources =
      R"({"id":"d","name":"D","category":"ai","recommendedOutbound":"proxy","sourceDoc":"d","source":"s","domainSuffix":[]})";
  const struct {
    std::string manifest;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"presets":[)" + good_b + "," + no_suffixes + "," + good_a + "]}", {"b", "a"}},
      // Object members in byte order of their names; the member name itself is not used.
      {R"({"presets":{"z":)" + good_a + R"(,"y":)" + good_b + R"(,"x":)" + both_sources + "}}",
       {"b", "a"}},
      {R"({"presets":[7,null,"a"]})", {}},
      {"not json", {}},
      {"[" + good_a + "]", {}},
      {R"({"presets":"a"})", {}},
      {R"({"presets":null})", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(load_service_presets_from_json(c.manifest)), c.ids) << c.manifest;
  }
  const auto read = load_service_presets_from_json(R"({"presets":[)" + good_b + "]}");
  EXPECT_EQ(
      to_compact(to_value_json(read.at(0))),
      R"({"category":"ai","defaultOutbound":"proxy","domainSuffix":["b.com"],"id":"b","name":"B","source":"d"})");
}

}  // namespace
}  // namespace mivra
