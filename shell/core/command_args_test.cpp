#include "shell/core/command_args.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace mivra::shell {
namespace {

// The answer the dispatcher gives before any body runs: nothing when the arguments pass.
std::optional<std::string> argument_error(const std::string& name, const Json& args) {
  const CommandSpec* command = find_command(name);
  if (command == nullptr) return command_not_found_text(name);
  const Status checked = check_arguments(*command, args);
  if (checked.ok()) return std::nullopt;
  return checked.error();
}

// The same cases also run through the page's test shell (testing/check_argument_cases.mjs), so
// both give one text for each.
TEST(CommandArgs, ErrorsAreThePageShellsTexts) {
  auto text = read_file(std::string(MIVRA_SHELL_TESTDATA) + "/argument_cases.json");
  ASSERT_TRUE(text.ok());
  const auto cases = parse_json(text.value());
  ASSERT_TRUE(cases.has_value());
  for (const Json& c : *cases) {
    const Json& expected = c.at("error");
    const auto error = argument_error(c.at("command"), c.at("args"));
    EXPECT_EQ(error ? Json(*error) : Json(nullptr), expected) << c.dump();
  }
}

TEST(CommandArgs, ArgumentsThatAreNoObjectCountAsNone) {
  EXPECT_EQ(argument_error("get_session", nullptr), std::nullopt);
  EXPECT_EQ(argument_error("set_session", Json::array({"token"})),
            "invalid args `token` for command `set_session`: missing");
}

TEST(CommandArgs, OptionalArgumentsMissingOrNullReadAsAbsent) {
  const Json args = {{"token", nullptr}, {"expireAt", 7}, {"smartSplit", false}, {"port", 1024}};
  const CommandArgs reader(args);
  EXPECT_EQ(reader.optional_text("token"), std::nullopt);
  EXPECT_EQ(reader.optional_text("chainNodeId"), std::nullopt);
  EXPECT_EQ(reader.optional_u64("expireAt"), 7u);
  EXPECT_EQ(reader.optional_flag("smartSplit"), false);
  EXPECT_EQ(reader.optional_u16("port"), 1024);
  EXPECT_EQ(reader.optional_value("traffic"), std::nullopt);
  EXPECT_THROW((void)reader.text("token"), std::logic_error);
}

}  // namespace
}  // namespace mivra::shell
