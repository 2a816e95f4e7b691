#pragma once
// The configuration the stand-in's tests start from (testdata/generated_config.json, a document as
// the builder emits it) and a table runner for refusals of patched copies of it.

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mivra::testing::fake_sing_box {

inline nlohmann::json generated_config() {
  std::ifstream in(std::string(MIVRA_FAKE_SING_BOX_TESTDATA) + "/generated_config.json");
  return nlohmann::json::parse(in);
}

// One JSON-patch operation on the fixture and the refusal it must earn.
struct PatchCase {
  const char* op;  // "add", "replace" or "remove" (which ignores the value)
  const char* path;
  nlohmann::json value;
  std::string error;
};

template <class Check>
void expect_refusals(std::span<const PatchCase> cases, Check check) {
  for (const auto& c : cases) {
    nlohmann::json patch_op = {{"op", c.op}, {"path", c.path}};
    if (std::string(c.op) != "remove") patch_op["value"] = c.value;
    const Status status = check(generated_config().patch(nlohmann::json::array({patch_op})));
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_EQ(status.error(), c.error) << c.path;
  }
}

}  // namespace mivra::testing::fake_sing_box
