#include "testing/fake_sing_box/sing_box_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace mivra::testing::fake_sing_box {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SingBoxLog, FormatsConnectionLinesLikeSingBox) {
  auto now = Clock::now();
  ConnectionId id{3735928559u, now - 5ms};
  const std::string message = "outbound/socks[proxy]: outbound connection to example.com:443";

  Logger plain({}, stderr, now - 12s);
  EXPECT_EQ(
      plain.format(Level::kInfo, &id, message, now),
      "INFO[0012] [3735928559 5ms] outbound/socks[proxy]: outbound connection to example.com:443");
  EXPECT_EQ(plain.format(Level::kFatal, nullptr, "start service: x", now),
            "FATAL[0012] start service: x");

  // Colour: the level in its ANSI colour, the id in a 256-colour entry derived from its low byte
  // (0xEF -> 24 -> a light enough green, so 16 + 24).
  Logger coloured({.color = true}, stderr, now - 12345s);
  EXPECT_EQ(coloured.format(Level::kInfo, &id, message, now),
            "\x1b[36mINFO\x1b[0m[12345] [\x1b[38;5;40m3735928559\x1b[0m 5ms] " + message);
  EXPECT_EQ(coloured.format(Level::kError, nullptr, "x", now), "\x1b[31mERROR\x1b[0m[12345] x");
  // A dark entry is flipped: low byte 0 -> entry 0 (black) -> 5*36+35 = 215, plus 16.
  ConnectionId dark{256u, now};
  EXPECT_EQ(coloured.format(Level::kWarn, &dark, "x", now),
            "\x1b[33mWARN\x1b[0m[12345] [\x1b[38;5;231m256\x1b[0m 0ms] x");

  Logger stamped({.full_timestamp = true}, stderr, now);
  EXPECT_TRUE(
      std::regex_match(stamped.format(Level::kWarn, nullptr, "x", now),
                       std::regex(R"([+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} WARN x)")));
}

TEST(SingBoxLog, FormatsDurations) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ms, "0ms"},      {5ms, "5ms"},     {999ms, "999ms"},
      {1250ms, "1.25s"}, {1050ms, "1.5s"}, {123s, "2m3s"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration(duration), text);
}

TEST(SingBoxLog, FollowsTheConfiguredLevel) {
  struct Case {
    const char* log;
    bool color;
    std::string expected;
  };
  const Case cases[] = {
      {R"({})", false, "INFO[0000] i\nWARN[0000] w\nFATAL[0000] f\n"},
      {R"({"log": {"level": "warn"}})", false, "WARN[0000] w\nFATAL[0000] f\n"},
      {R"({"log": {"level": "info", "disabled": true}})", false, "FATAL[0000] f\n"},
      {R"({"log": {"level": "warn", "output": "stderr"}})", true,
       "\x1b[33mWARN\x1b[0m[0000] w\n\x1b[31mFATAL\x1b[0m[0000] f\n"},
      // A log file gets no colour.
      {R"({"log": {"level": "warn", "output": "box.log"}})", true, "WARN[0000] w\nFATAL[0000] f\n"},
  };
  for (const auto& c : cases) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    Logger logger(log_options_from_config(nlohmann::json::parse(c.log), c.color), file,
                  Clock::now());
    logger.log(Level::kDebug, "d");
    logger.log(Level::kInfo, "i");
    logger.log(Level::kWarn, "w");
    logger.fatal("f");
    std::rewind(file);
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
    std::fclose(file);
    EXPECT_EQ(out, c.expected) << c.log;
  }
}

}  // namespace
}  // namespace mivra::testing::fake_sing_box
