#pragma once
// Text helpers. All cuts count Unicode scalar values; case folding is ASCII-only; nothing here
// depends on the locale.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivra {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with one U+FFFD
// (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at `pos` of `bytes` (no overlong form, no
// surrogate, nothing beyond U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);
// The scalars of UTF-8 text (each maximal invalid subsequence becomes U+FFFD), and back.
std::u32string utf32_lossy(std::string_view bytes);
std::string to_utf8(std::u32string_view scalars);
void append_utf8(std::string& out, char32_t scalar);

// The first `max_scalars` Unicode scalar values of valid UTF-8 text.
std::string cut_scalars(std::string_view text, std::size_t max_scalars);
std::size_t scalar_count(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);  // empty or only White_Space

// The text without terminal escape sequences (ECMA-48: CSI such as "\x1b[31m", string commands
// such as an OSC title ended by BEL or ST, and the short two-byte forms): what a program shows of
// output meant for a terminal, such as sing-box's coloured log lines.
std::string strip_terminal_escapes(std::string_view text);

// The fields of a line of a kernel table (/proc/net/...): the runs between blanks, tabs and
// carriage returns.
std::vector<std::string_view> blank_separated_fields(std::string_view line);

std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text);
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
