#pragma once
// JSON conventions of the whole program.
// - `Json` (std::map underneath) writes object keys in byte order: use it for objects the code
//   assembles field by field.
// - `OrderedJson` keeps insertion order: use it for typed records written in declared order.
// - Every dump replaces invalid UTF-8 (never throws); pretty output is two-space indentation.
// - Parsing never throws: a failure is an empty optional.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivra {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
std::string to_pretty(const Json& value);  // dump(2)
std::string to_pretty(const OrderedJson& value);

std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// The JSON value a file holds, or nothing when it is missing, unreadable or does not parse. A file
// that is there but does not parse (cut short, say) is first kept as "<name>.corrupt", so the
// default the caller falls back to, once saved over it, never destroys it for good.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// A JSON number written as a non-negative integer: refuses floats such as 443.0, negatives and -0.
std::optional<std::uint64_t> json_unsigned(const Json& value);
std::optional<std::uint64_t> json_unsigned(const OrderedJson& value);
// The same, bounded to 0..65535 (ports).
std::optional<std::uint16_t> json_port(const Json& value);

// Text of a string member, or nothing when absent or not a string.
std::optional<std::string> json_string_member(const Json& object, std::string_view key);

}  // namespace mivra
