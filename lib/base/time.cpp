#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace mivra {

std::uint64_t unix_stamp_at(std::chrono::system_clock::time_point at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_stamp() { return unix_stamp_at(std::chrono::system_clock::now()); }

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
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
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
          .count());
}

std::string chrono_free_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace mivra
