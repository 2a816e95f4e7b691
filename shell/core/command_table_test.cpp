#include "shell/core/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "engine/connection.h"
#include "engine/latency_batch.h"
#include "shell/core/command_bodies.h"
#include "shell/core/page_keeper.h"

namespace mivra::shell {
namespace {

Json declared_commands() {
  auto text = read_file(std::string(MIVRA_UI_DIR) + "/commands.json");
  EXPECT_TRUE(text.ok());
  auto doc = parse_json(text.ok() ? text.value() : "");
  EXPECT_TRUE(doc.has_value());
  return doc.value_or(Json::object());
}

// The compiled table in the page's notation; a missing "optional" means false there.
Json compiled_commands() {
  Json commands = Json::array();
  for (const CommandSpec& command : command_table()) {
    Json args = Json::array();
    for (const ArgSpec& arg : command.args) {
      Json entry = {{"key", arg.key}, {"type", arg_type_name(arg.type)}};
      if (arg.optional) entry["optional"] = true;
      args.push_back(entry);
    }
    commands.push_back({{"name", command.name},
                        {"kind", command.kind == CommandKind::kSync ? "sync" : "async"},
                        {"args", args}});
  }
  return commands;
}

Json compiled_events() {
  Json events = Json::array();
  for (const EventSpec& event : event_table()) {
    Json keys = Json::array();
    for (std::string_view key : event.payload_keys) keys.push_back(key);
    events.push_back({{"name", event.name}, {"payload", keys}});
  }
  return events;
}

TEST(CommandTable, IsThePagesDeclaration) {
  const Json declared = declared_commands();
  Json expected = declared.at("commands");
  for (Json& command : expected) {
    for (Json& arg : command.at("args")) {
      if (arg.value("optional", false) == false) arg.erase("optional");
    }
  }
  EXPECT_EQ(compiled_commands(), expected);
  EXPECT_EQ(compiled_events(), declared.at("events"));
}

TEST(CommandTable, FortyCommandsFiveEventsAndABodyForEachCommand) {
  const auto commands = command_table();
  EXPECT_EQ(commands.size(), 40u);
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const CommandSpec& c) { return c.kind == CommandKind::kSync; }),
            14);
  std::vector<std::string_view> names;
  for (const CommandSpec& command : commands) names.push_back(command.name);
  EXPECT_EQ(body_names(), names);

  std::vector<std::string_view> events;
  for (const EventSpec& event : event_table()) events.push_back(event.name);
  EXPECT_EQ(events, (std::vector<std::string_view>{kNodePingProgressEvent, "mcp-state-changed",
                                                   kCloseRequestedEvent, kPageRestoredEvent,
                                                   kVpnStateChangedEvent}));
}

TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command("connect"), nullptr);
  EXPECT_EQ(find_command("Connect"), nullptr);
  EXPECT_EQ(find_command("connect "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

}  // namespace
}  // namespace mivra::shell
