#include "base/json_tape.h"

#include <locale.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace mivra {
namespace {

using Kind = JsonNode::Kind;

// Bytes a string may hold as they are without a closer look: printable ASCII but quote and
// backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of each byte of the word that is no plain string byte. Words are read little
// endian, so the lowest bit set marks the first such byte; bits above it may be false.
std::uint64_t special_string_bytes(std::uint64_t word) {
  static_assert(std::endian::native == std::endian::little);
  const auto zero_bytes = [](std::uint64_t x) { return (x - kEachByte) & ~x & kHighBits; };
  const std::uint64_t below_blank = (word - kEachByte * 0x20) & ~word & kHighBits;
  return (word & kHighBits) | below_blank | zero_bytes(word ^ (kEachByte * '"')) |
         zero_bytes(word ^ (kEachByte * '\\'));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number in the C locale's notation, whatever the program's locale.
double number_value(std::string_view written) {
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  const std::string terminated(written);
  return strtod_l(terminated.c_str(), nullptr, c_locale);
}

// The four hex digits at `p` as a code unit, or -1.
int code_unit_at(const char* p) {
  unsigned unit = 0;
  const auto [end, error] = std::from_chars(p, p + 4, unit, 16);
  return error == std::errc() && end == p + 4 ? static_cast<int>(unit) : -1;
}

// Decodes the escapes of a string already checked by the scanner.
void append_unescaped(std::string_view raw, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    const char escape = raw[++i];
    switch (escape) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(escape); continue;  // quote, backslash, slash
    }
    char32_t scalar = static_cast<char32_t>(code_unit_at(raw.data() + i + 1));
    i += 4;
    if (scalar >= 0xD800 && scalar <= 0xDBFF) {
      const auto low = static_cast<char32_t>(code_unit_at(raw.data() + i + 3));
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    append_utf8(out, scalar);
  }
}

}  // namespace

// Reads the text front to back once, by recursive descent bounded by the nesting limit. Each step
// takes the position to read from and answers the position after what it read, or null when the
// text is refused there.
class JsonTapeScanner {
 public:
  explicit JsonTapeScanner(std::string_view text) : end_(text.data() + text.size()) {
    tape_.text_ = text;
    tape_.entries_.reserve(text.size() / 16 + 1);
  }

  std::optional<JsonTape> run() && {
    const std::string_view text = tape_.text_;
    const char* at = skip_byte_order_mark(text.data());
    if (at != nullptr) at = value(at, 0);
    if (at == nullptr) return std::nullopt;
    // The node parser takes a NUL byte between tokens for the end of the text.
    at = skip_white_space(at);
    if (at != end_ && *at != '\0') return std::nullopt;
    return std::move(tape_);
  }

 private:
  const char* skip_byte_order_mark(const char* at) const {
    if (at == end_ || static_cast<unsigned char>(*at) != 0xEF) return at;
    if (end_ - at < 3 || std::string_view(at, 3) != "\xEF\xBB\xBF") return nullptr;
    return at + 3;
  }

  const char* skip_white_space(const char* at) const {
    while (at != end_ && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) {
      ++at;
      // Indentation comes in runs of blanks.
      while (end_ - at >= 8 && load_word(at) == kEachByte * ' ') at += 8;
    }
    return at;
  }

  std::uint32_t offset(const char* at) const {
    return static_cast<std::uint32_t>(at - tape_.text_.data());
  }

  // Called for every value: the compilers keep it out of line otherwise, for the vector's growth.
  [[gnu::always_inline]] std::uint32_t add(Kind kind, std::uint32_t begin = 0,
                                           std::uint32_t end = 0) {
    const auto index = static_cast<std::uint32_t>(tape_.entries_.size());
    tape_.entries_.push_back(
        {.begin_or_count = begin, .end_or_after = end, .kind = static_cast<std::uint32_t>(kind)});
    return index;
  }

  void close(std::uint32_t index, std::uint32_t count) {
    JsonTape::Entry& entry = tape_.entries_[index];
    entry.begin_or_count = count;
    entry.end_or_after = static_cast<std::uint32_t>(tape_.entries_.size());
  }

  // `depth`: the containers around the value.
  const char* value(const char* at, std::size_t depth) {
    at = skip_white_space(at);
    if (at == end_) return nullptr;
    switch (*at) {
      case '{': return container<'}'>(at, depth + 1);
      case '[': return container<']'>(at, depth + 1);
      case '"': return string(at);
      case 't': return literal(at, "true", Kind::kBoolean, true);
      case 'f': return literal(at, "false", Kind::kBoolean, false);
      case 'n': return literal(at, "null", Kind::kNull, false);
      default: return number(at);
    }
  }

  // An object ('}') or an array (']'), from its opening bracket on.
  template <char kClose>
  const char* container(const char* at, std::size_t depth) {
    if (depth > kMaxJsonNodeDepth) return nullptr;
    const std::uint32_t index = add(kClose == '}' ? Kind::kObject : Kind::kArray);
    std::uint32_t count = 0;
    at = skip_white_space(at + 1);
    if (at != end_ && *at == kClose) {
      close(index, count);
      return at + 1;
    }
    while (true) {
      if constexpr (kClose == '}') {
        if (at == end_ || *at != '"') return nullptr;
        at = string(at);
        if (at == nullptr) return nullptr;
        at = skip_white_space(at);
        if (at == end_ || *at != ':') return nullptr;
        ++at;
      }
      at = value(at, depth);
      if (at == nullptr) return nullptr;
      ++count;
      at = skip_white_space(at);
      if (at == end_) return nullptr;
      if (*at == kClose) break;
      if (*at != ',') return nullptr;
      at = skip_white_space(at + 1);
    }
    close(index, count);
    return at + 1;
  }

  const char* literal(const char* at, std::string_view word, Kind kind, bool boolean) {
    if (static_cast<std::size_t>(end_ - at) < word.size() ||
        std::string_view(at, word.size()) != word) {
      return nullptr;
    }
    add(kind, boolean ? 1 : 0);
    return at + word.size();
  }

  // At least one digit, then any more; null when there is none.
  const char* digits(const char* at) const {
    if (at == end_ || !is_digit(*at)) return nullptr;
    while (at != end_ && is_digit(*at)) ++at;
    return at;
  }

  const char* number(const char* begin) {
    const char* at = begin;
    const bool negative = *at == '-';
    if (negative) ++at;
    if (at != end_ && *at == '0') {
      ++at;
    } else if (at = digits(at); at == nullptr) {
      return nullptr;
    }
    bool written_as_float = false;
    if (at != end_ && *at == '.') {
      if (at = digits(at + 1); at == nullptr) return nullptr;
      written_as_float = true;
    }
    if (at != end_ && (*at == 'e' || *at == 'E')) {
      ++at;
      if (at != end_ && (*at == '+' || *at == '-')) ++at;
      if (at = digits(at); at == nullptr) return nullptr;
      written_as_float = true;
    }
    const std::string_view written(begin, static_cast<std::size_t>(at - begin));
    const Kind kind = written_as_float ? Kind::kFloat : integer_kind(written, negative);
    // Integers beyond 64 bits become floating point numbers, which must be finite.
    if (kind == Kind::kFloat && !std::isfinite(number_value(written))) return nullptr;
    add(kind, offset(begin), offset(at));
    return at;
  }

  static Kind integer_kind(std::string_view written, bool negative) {
    // Eighteen digits fit in 64 bits with or without a sign; only longer integers are converted.
    const Kind integer = negative ? Kind::kNegative : Kind::kUnsigned;
    if (written.size() <= (negative ? 19u : 18u)) return integer;
    const char* first = written.data();
    const char* last = first + written.size();
    if (negative) {
      std::int64_t value = 0;
      return std::from_chars(first, last, value).ec == std::errc{} ? Kind::kNegative : Kind::kFloat;
    }
    std::uint64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc{} ? Kind::kUnsigned : Kind::kFloat;
  }

  // From the opening quote on.
  const char* string(const char* at) {
    const char* begin = ++at;
    bool escaped = false;
    while (true) {
      at = plain_string_bytes_end(at);
      if (at == end_) return nullptr;
      const auto c = static_cast<unsigned char>(*at);
      if (c == '"') break;
      if (c == '\\') {
        at = escape(at);
        escaped = true;
      } else {
        at = c < 0x20 ? nullptr : utf8_sequence(at);
      }
      if (at == nullptr) return nullptr;
    }
    if (!escaped) {
      add(Kind::kString, offset(begin), offset(at));
      return at + 1;
    }
    std::string& unescaped = tape_.unescaped_;
    const auto unescaped_begin = static_cast<std::uint32_t>(unescaped.size());
    append_unescaped(std::string_view(begin, static_cast<std::size_t>(at - begin)), unescaped);
    tape_.entries_[add(Kind::kString, unescaped_begin, unescaped.size())].unescaped = true;
    return at + 1;
  }

  // The first byte from `at` on that is no plain string byte, or the end. Eight bytes are looked
  // at together while there are as many left; the first special one among them is exact.
  const char* plain_string_bytes_end(const char* at) const {
    for (; end_ - at >= 8; at += 8) {
      const std::uint64_t special = special_string_bytes(load_word(at));
      if (special != 0) return at + std::countr_zero(special) / 8;
    }
    while (at != end_ && kPlainStringBytes[static_cast<unsigned char>(*at)]) ++at;
    return at;
  }

  // One escape, from its backslash on.
  const char* escape(const char* at) const {
    if (end_ - at < 2) return nullptr;
    switch (at[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return at + 2;
      case 'u': break;
      default: return nullptr;
    }
    const int unit = code_unit_after_u(at);
    if (unit < 0) return nullptr;
    at += 6;
    if (unit < 0xD800 || unit > 0xDFFF) return at;
    if (unit >= 0xDC00) return nullptr;  // a low surrogate without its high one
    if (end_ - at < 2 || at[0] != '\\' || at[1] != 'u') return nullptr;
    const int low = code_unit_after_u(at);
    return low >= 0xDC00 && low <= 0xDFFF ? at + 6 : nullptr;
  }

  // At "\u": the code unit of its four hex digits, or -1.
  int code_unit_after_u(const char* at) const { return end_ - at < 6 ? -1 : code_unit_at(at + 2); }

  // A well-formed UTF-8 sequence, or null.
  const char* utf8_sequence(const char* at) const {
    const std::size_t length =
        utf8_sequence_length(std::string_view(at, static_cast<std::size_t>(end_ - at)), 0);
    return length == 0 ? nullptr : at + length;
  }

  const char* end_;
  JsonTape tape_;
};

std::optional<JsonTape> JsonTape::scan(std::string_view text) {
  // The size is refused before the scanner reserves its entries.
  if (text.size() >= kMaxText) return std::nullopt;
  return JsonTapeScanner(text).run();
}

JsonTapeValue JsonTape::root() const { return JsonTapeValue(this, 0); }

std::uint64_t JsonTapeValue::unsigned_number() const {
  const std::string_view written = text();
  std::uint64_t value = 0;
  std::from_chars(written.data(), written.data() + written.size(), value);
  return value;
}

std::int64_t JsonTapeValue::negative_number() const {
  const std::string_view written = text();
  std::int64_t value = 0;
  std::from_chars(written.data(), written.data() + written.size(), value);
  return value;
}

std::string_view JsonTapeValue::text() const {
  const JsonTape::Entry& e = entry();
  const std::string_view source = e.unescaped ? std::string_view(tape_->unescaped_) : tape_->text_;
  return source.substr(e.begin_or_count, e.end_or_after - e.begin_or_count);
}

std::string JsonTapeValue::describe() const {
  JsonNode node;
  node.kind = kind();
  switch (node.kind) {
    case Kind::kBoolean: node.boolean = boolean(); break;
    case Kind::kUnsigned: node.unsigned_number = unsigned_number(); break;
    case Kind::kNegative: node.negative_number = negative_number(); break;
    case Kind::kFloat:
    case Kind::kString: node.text = text(); break;
    default: break;  // null and containers describe themselves by their kind
  }
  return node.describe();
}

Json JsonTapeValue::to_json() const {
  switch (kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kBoolean: return boolean();
    case Kind::kUnsigned: return unsigned_number();
    case Kind::kNegative: return negative_number();
    case Kind::kFloat: return number_value(text());
    case Kind::kString: return std::string(text());
    case Kind::kArray: {
      Json out = Json::array();
      each_item([&](const JsonTapeValue& item) {
        out.push_back(item.to_json());
        return true;
      });
      return out;
    }
    case Kind::kObject: {
      Json out = Json::object();
      each_member([&](std::string_view name, const JsonTapeValue& member) {
        out[std::string(name)] = member.to_json();
        return true;
      });
      return out;
    }
  }
  return nullptr;
}

}  // namespace mivra
