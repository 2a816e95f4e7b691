/*
 * Checks formatting, parsing and second counting with tables of fixed instants, so a new case is
 * one more row. The rows sit at the edges: before the epoch, leap days, a single nanosecond, a
 * leap second, offsets and malformed text. The last test also reads the real clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace mivra {
namespace {

using namespace std::chrono;

TEST(Time, Rfc3339Forms) {
  const auto base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    system_clock::time_point at;
    std::string expected;
  };
  // The row with one nanosecond needs a system clock of that resolution, since a time_point does
  // not convert implicitly when precision would be lost.
  const Case cases[] = {
      {base, "2026-01-02T03:04:05Z"},
      {base + milliseconds{250}, "2026-01-02T03:04:05.25Z"},
      {base + nanoseconds{1}, "2026-01-02T03:04:05.000000001Z"},
      {base + microseconds{120}, "2026-01-02T03:04:05.00012Z"},
      {sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
       "1969-12-31T23:59:59Z"},
      {sys_days{year{2000} / 2 / 29}, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.at), c.expected);
}

// Expected seconds from GNU date: `date -u -d TEXT +%s`.
TEST(Time, ReadsRfc3339DateTimes) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  // The "+08:00" row is 28800 below the first one; its fraction does not count.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045},
      {"2026-01-02t03:04:05z", 1767323045},
      {"2026-01-02T03:04:05.25+08:00", 1767294245},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T23:59:59-05:30", 1709270999},
      {"2000-03-01T00:00:00Z", 951868800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2016-12-31T23:59:60Z", 1483228799},  // a leap second reads as :59
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05+0800", std::nullopt},
      {"2026-01-02T03:04:05+08:00 ", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"1767323045", std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed on failure to tell the rows apart.
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.seconds) << c.text;
}

TEST(Time, UnixStampDropsFractionAndClampsBeforeEpoch) {
  // 1999 ms must give 1, not a rounded 2.
  EXPECT_EQ(unix_stamp_at(system_clock::time_point{} + milliseconds{1999}), 1u);
  EXPECT_EQ(unix_stamp_at(system_clock::time_point{} - seconds{5}), 0u);
  // Needs a machine whose clock is set past this value.
  EXPECT_GT(unix_stamp(), 1700000000u);
  EXPECT_EQ(chrono_free_now().back(), 'Z');
}

}  // namespace
}  // namespace mivra
