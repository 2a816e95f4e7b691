/*
 * Turns JSON text into values and back through file-local templates, so the sorted and the
 * insertion-ordered type follow the same rules. File reading reuses the in-memory parser, and the
 * port check builds on the unsigned-integer check. Unusable input comes back as an empty optional.
 */
#include "base/json.h"

#include "base/files.h"

#include <cmath>
#include <limits>

namespace mivra {
namespace {

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J>
std::optional<J> parse(std::string_view text) {
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Discarded differs from null: the text "null" gives an optional holding a JSON null, while "{"
  // gives an empty one.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

template <class J>
std::optional<std::uint64_t> non_negative_integer(const J& value) {
  // Parsed text "0" or "443" is number_unsigned; "-0" is number_integer 0, which is refused like
  // every negative. Integers built in code with a signed type count when positive.
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  // Also true for unsigned numbers, but those have already returned, so the signed read cannot
  // wrap a large value.
  if (value.is_number_integer()) {
    const auto n = value.template get<std::int64_t>();
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }

std::optional<Json> parse_json(std::string_view text) { return parse<Json>(text); }

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return std::nullopt;
  std::optional<Json> value = parse_json(text.value());
  // A failed read has returned by now, so this gets the very text that did not parse.
  if (!value) keep_corrupt_copy(path, text.value());
  return value;
}
std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse<OrderedJson>(text);
}

std::optional<std::uint64_t> json_unsigned(const Json& value) {
  return non_negative_integer(value);
}
std::optional<std::uint64_t> json_unsigned(const OrderedJson& value) {
  return non_negative_integer(value);
}

std::optional<std::uint16_t> json_port(const Json& value) {
  const auto n = json_unsigned(value);
  // The bound must come before the cast, which would turn 65536 into port 0.
  if (!n || *n > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::string> json_string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  // The end test goes first because end() must not be dereferenced.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace mivra
