#pragma once
// Text helpers. All cuts count Unicode scalar values; case folding is ASCII-only; nothing here
// depends on the locale.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mivra {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The first `max_scalars` Unicode scalar values of valid UTF-8 text.
std::string cut_scalars(std::string_view text, std::size_t max_scalars);
std::size_t scalar_count(std::string_view text);

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);  // empty or only White_Space

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool is_ascii_hex_digit(char c);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// An unsigned decimal number: an optional leading "+", then digits only, within T's range.
template <class T>
std::optional<T> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace mivra
