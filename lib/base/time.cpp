/*
 * Converts between RFC 3339 text and UNIX time in both directions and reads the system and steady
 * clocks. Parsing checks fixed character positions and ranges, then turns the date into a day
 * count with integer arithmetic; formatting takes the opposite path through the calendar types of
 * std::chrono. No state is shared, so the functions can be called in any order.
 */
#include "base/time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace mivra {
namespace {

// Up to `width` digits at `pos`; false unless exactly `width` digits are there.
bool fixed_digits(std::string_view s, std::size_t pos, std::size_t width, int* out) {
  if (pos + width > s.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  *out = value;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the year and keeps it out of the month formula.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to get the floor: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months count from March, and 153 days per five months yields their starts: March 1 gives 2 / 5
  // = 0, April 1 gives 155 / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must come before s[4] and the later separators are indexed.
  if (!fixed_digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' ||
      !fixed_digits(s, 5, 2, &month) || s[7] != '-' || !fixed_digits(s, 8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't') || !fixed_digits(s, 11, 2, &hour) || s[13] != ':' ||
      !fixed_digits(s, 14, 2, &minute) || s[16] != ':' || !fixed_digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // The month was checked above because it indexes the table here.
  if (day > kDaysInMonth[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t digits_start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == digits_start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int off_hour, off_minute;
    if (!fixed_digits(s, pos + 1, 2, &off_hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !fixed_digits(s, pos + 4, 2, &off_minute) || off_hour > 23 || off_minute > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted at the end: "+08:00" takes
    // off 28800 seconds.
    offset = (off_hour * 3600 + off_minute * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  return days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
}

std::uint64_t unix_stamp_at(std::chrono::system_clock::time_point at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // The cast above drops the fraction toward zero.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_stamp() { return unix_stamp_at(std::chrono::system_clock::now()); }

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Floor, not a truncating cast: one second before the epoch belongs to day -1, with 86399
  // seconds since midnight.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return std::to_string(unix_stamp_at(at));
  const auto since_midnight = at - day;
  const hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(since_midnight)};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = text;
  const auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits = fraction;
    // A nonzero digit exists because nanos is not 0; "250000000" becomes "25".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

// `since` must not lie in the future, or the negative count wraps to a huge value.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

std::string chrono_free_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace mivra
