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

TEST(Time, UnixStampDropsFractionAndClampsBeforeEpoch) {
  EXPECT_EQ(unix_stamp_at(system_clock::time_point{} + milliseconds{1999}), 1u);
  EXPECT_EQ(unix_stamp_at(system_clock::time_point{} - seconds{5}), 0u);
  EXPECT_GT(unix_stamp(), 1700000000u);
  EXPECT_EQ(chrono_free_now().back(), 'Z');
}

}  // namespace
}  // namespace mivra
