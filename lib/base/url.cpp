/*
 * Parses web addresses with a state machine over code points, writes them back in normalised form,
 * and offers stricter checks for DNS names and port numbers. Both parse_url forms lead to parse,
 * which cleans the text, walks it state by state and fills a Url, taking missing parts from the
 * base if there is one. Hosts pass through parse_host, which settles on IPv6, IPv4 or a domain. A
 * scheme without a default port ends the walk early and is at most reported by name. The ICU
 * handle opened by uts46 is kept between calls.
 */
#include "base/url.h"

#include <unicode/uidna.h>
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace mivra {
namespace {

// The parser walks code points; this stands for "past the end".
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// `c` must already have passed is_ascii_hex; 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}


// Percent-encode sets. Every set holds the C0 controls and everything above U+007E.
enum class EncodeSet { kFragment, kSpecialQuery, kPath, kUserinfo };

// '%' is in none of the sets, so an escape already in the input passes through as it is: "%20"
// does not turn into "%2520".
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::u32string_view chars) { return chars.find(c) != std::u32string_view::npos; };
  switch (set) {
    case EncodeSet::kFragment: return in(U" \"<>`");
    case EncodeSet::kSpecialQuery: return in(U" \"#<>'");
    case EncodeSet::kPath: return in(U" \"#<>?`{}");
    case EncodeSet::kUserinfo: return in(U" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// A character outside the set lies in 0x20..0x7E, so it fits one char. Others are escaped byte by
// byte from their UTF-8 form: U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after
// it is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Doubles as the list of schemes the parser reads in full: parse stops at a scheme that has no
// entry here. Adding one therefore also opens the state machine to it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char32_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Stricter than the host set because it is applied after percent-decoding, where a remaining '%'
// or control character can no longer be part of an escape.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::string ipv6_serialize(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // lets the first of two equally long runs win.
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // A nonzero piece leaves j at i, so the index has to be moved on by hand or the loop would not
    // end.
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its own colon, so one more completes the "::"; at the
      // very start both are needed. 1:0:0:0:0:0:0:2 comes out as "1:" + ":" + "2".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char digits[4];
    int count = 0;
    std::uint16_t piece = address[i];
    // Digits are produced lowest first and written in reverse. The test at the end of the loop
    // makes a zero piece print as "0".
    do {
      digits[count++] = kHex[piece & 0xF];
      piece >>= 4;
    } while (piece != 0);
    while (count > 0) out.push_back(digits[--count]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Fills the eight pieces from the left and remembers in `compress` where a "::" stood; the pieces
// after it are moved to the right end once the text is used up. The input comes without its
// brackets, and the result is the normalised text with them.
std::optional<std::string> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // The colon after a piece is consumed together with that piece, so one found here is the
      // second of a "::". It may occur once, and it takes up at least one piece.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a decimal number, so step back and read them
      // again.
      p -= static_cast<std::size_t>(length);
      // The IPv4 part needs two free pieces, 6 and 7 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece, high byte first: "192.168" gives 192 * 256 + 168 =
        // 0xC0A8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address: "1:" fails here, while "1::" goes on to the branch
      // for "::".
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after the "::" to the end and leaves zeros in between. "1::2" has 1 in piece
  // 0, 2 in piece 2, compress 2 and piece_index 3, so one swap takes the 2 to piece 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return ipv6_serialize(address);
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values above 2^32 are
// clamped; they are refused later anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, but a bare "0x" is: its prefix is removed and the value stays 0.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (c >= '0' && c < '0' + std::min(radix, 10u)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // 2^40 * 16 + 15 still fits 64 bits, so a long run of digits cannot wrap round to a small
    // value. The cap lies above the largest limit in parse_ipv4, which is 2^32.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() at once. "a.b." gives
// "a", "b" and "". The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed, so its empty part is dropped; a second one leaves an empty part
  // that fails as a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last number fills all the bytes the others leave. In "127.1" n is 2, so the last may go up
  // to 2^24 - 1, and the result is 127 << 24 plus 1, or 127.0.0.1. With n from 1 to 4 the shift is
  // 32 down to 8.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The initialiser runs once, also when threads arrive together. A failed open is remembered as
// null, and domain_to_ascii then refuses the names that need ICU.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// UTS #46 ToASCII as browsers run it: no STD3 rules, no hyphen checks, no DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names just need lowering and skip ICU. A label starting with "xn--" still goes
  // through it, because its Punycode has to be validated.
  bool plain = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) plain = false;
  }
  if (plain) {
    std::string lower;
    for (char c : domain)
      lower.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
    bool has_ace_label = false;
    for (std::string_view label : split_dots(lower)) {
      if (label.starts_with("xn--")) has_ace_label = true;
    }
    if (!has_ace_label) return lower;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of that
  // size.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Mapping errors are reported in info.errors and not in status, so both have to be checked.
    // Bits outside the mask reject the name.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // Mapping can remove every character, for example from a name made of soft hyphens.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

struct Host {
  std::string serialized;
  UrlHostKind kind;
};

// Brackets decide for IPv6 before any decoding. Other text is decoded, mapped to ASCII, checked
// for forbidden characters and only then tested for IPv4, so an address written with escapes or
// full-width digits is still recognised as one.
std::optional<Host> parse_host(std::u32string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{std::move(*address), UrlHostKind::kIPv6};
  }
  // Percent-decode, then read the bytes as UTF-8 again (bad sequences become U+FFFD).
  std::string domain = to_utf8(utf32_lossy(percent_decode(to_utf8(input))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // The check has to follow decoding and mapping, since both can bring in delimiters: "a%2Fb" has
  // become "a/b" by now.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{std::move(*address), UrlHostKind::kIPv4};
  }
  return Host{std::move(*ascii), UrlHostKind::kDomain};
}

// A port's decimal digits; nothing when there is a non-digit or the value exceeds 65535.
std::optional<std::uint16_t> parse_port(std::u32string_view digits) {
  std::uint32_t port = 0;
  for (char32_t d : digits) {
    if (!is_ascii_digit(d)) return std::nullopt;
    port = port * 10 + (d - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// Whether the text after "scheme:" of a scheme without special rules parses. Only an authority
// can fail: its host must be empty, an IPv6 literal or free of forbidden host code points, a
// host must follow credentials or come before a port, and the port must be a number to 65535.
bool other_scheme_rest_parses(std::u32string_view rest) {
  if (!rest.starts_with(U"//")) return true;  // a path, which always parses
  rest.remove_prefix(2);
  std::u32string_view authority = rest.substr(0, rest.find_first_of(U"/?#"));
  // The last '@' ends the credentials, so an earlier one counts as part of them.
  if (const std::size_t at = authority.rfind('@'); at != std::u32string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  bool inside_brackets = false;
  std::size_t colon = authority.size();
  // Finds the first colon outside brackets; those inside an IPv6 literal do not start a port.
  for (std::size_t i = 0; i < authority.size() && colon == authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) colon = i;
  }
  const std::u32string_view host = authority.substr(0, colon);
  if (colon < authority.size()) {
    const std::u32string_view port = authority.substr(colon + 1);
    // A colon with nothing after it is a valid empty port, provided a host comes before it.
    if (host.empty() || (!port.empty() && !parse_port(port))) return false;
  }
  if (host.starts_with('[')) {
    return host.size() >= 2 && host.ends_with(']') && parse_ipv6(host.substr(1, host.size() - 2));
  }
  return std::none_of(host.begin(), host.end(), is_forbidden_host_code_point);
}

// ---------------------------------------------------------------------------------------------
// The parser proper, restricted to special schemes other than "file".

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
         s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// A state that meets a character belonging to the next one switches and lowers `p`, so that the
// loop delivers the same character again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kQuery,
  kFragment,
};

std::u32string preprocess(std::string_view raw) {
  std::u32string input = utf32_lossy(raw);
  auto c0_or_space = [](char32_t c) { return c <= 0x20; };
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && c0_or_space(input[begin])) ++begin;
  while (end > begin && c0_or_space(input[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
  }
  return out;
}

// Walks one position past the input so that the current state also sees kEof and can finish its
// part. `base` may be null; the relative states, which read it, are entered after a null check. A
// failure returns a result without a url.
UrlParse parse(std::string_view raw, const Url* base) {
  const std::u32string input = preprocess(raw);
  UrlParse failure;
  Url url;
  State state = State::kSchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::string path_segment;  // percent-encoded path buffer
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  auto copy_authority_of_base = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.host_kind = base->host_kind;
    url.port = base->port;
  };
  // Parses the buffered host into `url`; false when it is empty or invalid.
  auto take_host = [&] {
    if (buffer.empty()) return false;
    auto host = parse_host(buffer);
    if (!host) return false;
    url.host = std::move(host->serialized);
    url.host_kind = host->kind;
    buffer.clear();
    return true;
  };

  // `p` may step one before the start ("decrease pointer by 1" then the loop's increment).
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = p >= 0 ? at(static_cast<std::size_t>(p)) : kEof;
    const bool end_of_authority = c == kEof || c == '/' || c == '?' || c == '#' || c == '\\';
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (!default_port(url.scheme)) {
            // Not read further; a text that is no URL of that scheme either is no URL at all.
            const std::u32string_view rest(input);
            if (other_scheme_rest_parses(rest.substr(static_cast<std::size_t>(p) + 1))) {
              failure.unsupported_scheme = url.scheme;
            }
            return failure;
          }
          // With a base of the same scheme, "http:x" is a relative reference; without one, the x
          // is read as a host.
          if (base != nullptr && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else {
            state = State::kSpecialAuthoritySlashes;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // What looked like a scheme was none, so the text is read from the start again; the loop
          // raises -1 to 0.
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return failure;
        state = State::kRelative;
        --p;
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(static_cast<std::size_t>(p) + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::kRelativeSlash;
        } else {
          // Takes over the base up to its query and then drops what the reference replaces: "?x"
          // keeps the path, "#x" keeps path and query. The fragment of the base is not copied.
          copy_authority_of_base();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // The last segment of the base gives way to the new one: "c" against "/a/b" leads to
            // "/a/c".
            if (!url.path.empty()) url.path.pop_back();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (c == '/' || c == '\\') {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else {
          copy_authority_of_base();
          // url.path is still empty, so the reference starts at the root of the base's host.
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(static_cast<std::size_t>(p) + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Another '@' shows that the previous one belonged to the credentials, so it is put back
          // in escaped form: "a@b@h" gives the user name "a%40b".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first colon separates name and password and is dropped; later ones are part of
            // the password and become "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (end_of_authority) {
          if (at_sign_seen && buffer.empty()) return failure;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (!take_host()) return failure;
          state = State::kPort;
        } else if (end_of_authority) {
          --p;
          if (!take_host()) return failure;
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (end_of_authority) {
          if (!buffer.empty()) {
            const std::optional<std::uint16_t> port = parse_port(buffer);
            if (!port) return failure;
            if (*port == *default_port(url.scheme)) {
              url.port.reset();
            } else {
              url.port = port;
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return failure;
        }
        break;

      case State::kPathStart:
        state = State::kPath;
        if (c != '/' && c != '\\') --p;
        break;

      case State::kPath:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          // ".." removes the segment before it and does nothing at the root. As the last segment
          // it leaves an empty one behind to keep the closing slash: "/a/b/.." becomes "/a/".
          if (is_double_dot(path_segment)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(path_segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(path_segment);
          }
          path_segment.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          append_encoded(path_segment, c, EncodeSet::kPath);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // The transitions into this state set the query to "" first, so it has a value here; the
          // fragment is handled the same way.
          append_encoded(*url.query, c, EncodeSet::kSpecialQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    // A state that lowered `p` at the end of the input falls below this limit, so the next state
    // gets to see kEof too.
    if (p >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  UrlParse result;
  result.url = std::move(url);
  return result;
}

}  // namespace

std::string Url::pathname() const {
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Gives 0 when neither a port nor a known scheme is there.
std::uint16_t Url::port_or_default() const {
  return port ? *port : default_port(scheme).value_or(0);
}

UrlParse parse_url(std::string_view input) { return parse(input, nullptr); }

UrlParse parse_url(std::string_view input, const Url& base) { return parse(input, &base); }

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even if they do not parse: "09" is no valid octal number but still
  // counts, so parse_host refuses such a host instead of taking it for a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts lower-case names of at least two labels. Capitals are not in the tables, so the caller
// has to lower the name first.
bool is_dotted_dns_name(std::string_view name, DnsLabelChars chars) {
  constexpr std::size_t kMaxNameBytes = 253;
  constexpr std::size_t kMaxLabelBytes = 63;
  static constexpr auto kLabelBytes = [](bool underscores) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      table[c] =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '_' && underscores);
    }
    return table;
  };
  static constexpr std::array<bool, 256> kWithoutUnderscores = kLabelBytes(false);
  static constexpr std::array<bool, 256> kWithUnderscores = kLabelBytes(true);
  const std::array<bool, 256>& label_byte =
      chars == DnsLabelChars::kAlsoUnderscores ? kWithUnderscores : kWithoutUnderscores;
  if (name.size() > kMaxNameBytes) return false;
  // One pass: each label is checked at the dot or the end after it.
  std::size_t pos = 0;
  // `dotted` turns true after the first dot, so "localhost" gives false and "a.b" true. A closing
  // dot leads to an empty label and is refused.
  for (bool dotted = false;; dotted = true) {
    const std::size_t label_start = pos;
    while (pos < name.size() && label_byte[static_cast<unsigned char>(name[pos])]) ++pos;
    const std::size_t label_bytes = pos - label_start;
    if (label_bytes == 0 || label_bytes > kMaxLabelBytes) return false;
    // The label has at least one byte at this point, so both indexes lie inside it.
    if (name[label_start] == '-' || name[pos - 1] == '-') return false;
    if (pos == name.size()) return dotted;
    if (name[pos] != '.') return false;
    ++pos;
  }
}

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  // A sign is not part of a port, so "+80" is turned away before the decimal parser sees it.
  if (text.starts_with('+')) return std::nullopt;
  return parse_unsigned_decimal<std::uint16_t>(text);
}

}  // namespace mivra
