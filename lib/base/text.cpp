#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace mivra {
namespace {


// Decodes one scalar at `pos`. Returns the length of the well-formed sequence, or 0 with
// `invalid_len` set to the length of the maximal invalid subpart (at least 1).
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t* out,
                       std::size_t* invalid_len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    need = 3;
    cp = b0 & 0x07;
  } else {
    *invalid_len = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i <= need) {
    *invalid_len = i;
    return 0;
  }
  *out = cp;
  return need + 1;
}

// How many bytes at the start of `bytes` are ASCII, looked at 16 at a time: most text is ASCII.
std::size_t ascii_run_length(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t pos = 0;
  for (; pos + 16 <= bytes.size(); pos += 16) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::memcpy(&first, bytes.data() + pos, 8);
    std::memcpy(&second, bytes.data() + pos + 8, 8);
    if (((first | second) & kHighBits) != 0) break;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

// Length of the scalar starting at `pos` in valid UTF-8.
std::size_t scalar_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  char32_t scalar = 0;
  std::size_t invalid_length = 0;
  return decode_one(bytes, pos, &scalar, &invalid_length);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string utf8_lossy(std::string_view bytes) { return to_utf8(utf32_lossy(bytes)); }

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_run_length(bytes.substr(pos));
    if (pos == bytes.size()) break;
    char32_t cp = 0;
    std::size_t invalid = 0;
    const std::size_t len = decode_one(bytes, pos, &cp, &invalid);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::u32string utf32_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    std::size_t invalid = 0;
    const std::size_t len = decode_one(bytes, pos, &cp, &invalid);
    out.push_back(len == 0 ? U'\uFFFD' : cp);
    pos += len == 0 ? invalid : len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (const char32_t c : scalars) append_utf8(out, c);
  return out;
}

std::string cut_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) {
    pos += scalar_length(static_cast<unsigned char>(text[pos]));
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t invalid = 0;
    const std::size_t len = decode_one(text, begin, &cp, &invalid);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t invalid = 0;
    const std::size_t len = decode_one(text, start, &cp, &invalid);
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

namespace {

bool in_range(char c, char low, char high) { return c >= low && c <= high; }

// Length of the escape sequence that starts with ESC at text[0].
std::size_t escape_length(std::string_view text) {
  if (text.size() < 2) return text.size();
  const char kind = text[1];
  std::size_t i = 2;
  if (kind == '[') {  // CSI: parameter and intermediate bytes, then one final byte
    while (i < text.size() && in_range(text[i], 0x20, 0x3f)) ++i;
    if (i < text.size() && in_range(text[i], 0x40, 0x7e)) ++i;
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A command string, ended by BEL or ST (ESC '\'); a line end also ends a broken one.
    while (i < text.size() && text[i] != '\a' && text[i] != '\n' && text[i] != '\x1b') ++i;
    if (i < text.size() && text[i] == '\a') return i + 1;
    if (i + 1 < text.size() && text[i] == '\x1b' && text[i + 1] == '\\') return i + 2;
    return i;
  }
  if (in_range(kind, 0x20, 0x2f)) {  // nF: intermediate bytes, then one final byte
    while (i < text.size() && in_range(text[i], 0x20, 0x2f)) ++i;
    return i < text.size() && in_range(text[i], 0x30, 0x7e) ? i + 1 : i;
  }
  // A two-byte sequence; ESC before anything else (a control, a UTF-8 byte) goes alone.
  return in_range(kind, 0x30, 0x7e) ? 2 : 1;
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t escape = text.find('\x1b');
    out.append(text.substr(0, escape));
    if (escape == std::string_view::npos) break;
    text.remove_prefix(escape);
    text.remove_prefix(escape_length(text));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

void ascii_lower_in_place(std::string& text) {
  // Eight bytes at a time: bit 5 is set in each byte from 'A' to 'Z'. The sums stay within their
  // byte, so their high bits tell which bytes are at least 'A' and which are above 'Z'.
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = kEachByte * 0x80;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, 8);
    const std::uint64_t low_bits = word & ~kHighBits;
    const std::uint64_t at_least_a = low_bits + kEachByte * (0x80 - 'A');
    const std::uint64_t above_z = low_bits + kEachByte * (0x7F - 'Z');
    const std::uint64_t upper = at_least_a & ~above_z & ~word & kHighBits;
    word |= upper >> 2;  // 0x80 >> 2 is the case bit 0x20
    std::memcpy(text.data() + pos, &word, 8);
  }
  for (; pos < text.size(); ++pos) text[pos] = ascii_lower_char(text[pos]);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Compared in place: route evaluation calls this for every rule and position.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower_char(x) == ascii_lower_char(y);
         });
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> blank_separated_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

}  // namespace mivra
