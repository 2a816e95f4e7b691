#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivra {

// Whole seconds since the UNIX epoch by the system clock; 0 before the epoch.
std::uint64_t unix_stamp();
inline std::uint64_t now_secs() { return unix_stamp(); }
std::uint64_t unix_stamp_at(std::chrono::system_clock::time_point at);

// RFC 3339 UTC, e.g. "2026-01-02T03:04:05.25Z" (fraction only when not zero, trailing zeros cut);
// the decimal UNIX seconds when the year is outside 0..9999.
std::string chrono_free_now();
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
// An RFC 3339 date-time with offset ("2026-01-02T03:04:05.25Z", "...+08:00") as UNIX seconds; a
// leap second ":60" counts as ":59".
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Whole milliseconds from `since` until now, by the steady clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace mivra
