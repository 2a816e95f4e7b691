#pragma once
// JSON as the strict record readers see it. The usual parsed value drops what those readers must
// refuse: a member name given twice keeps only one value, and 38410.0 or 3e4 look like integers
// once converted. `JsonNode` keeps members in document order with repeats, and every number with
// the kind it was written in.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace mivra {

struct JsonNode {
  enum class Kind : std::uint8_t {
    kNull,
    kBoolean,
    kUnsigned,
    kNegative,
    kFloat,
    kString,
    kArray,
    kObject
  };
  struct Member;

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // kUnsigned
  std::int64_t negative_number = 0;   // kNegative (written with a minus sign, "-0" included)
  double float_number = 0;            // kFloat
  std::string text;                   // kString: the value; kFloat: the number as written
  std::vector<JsonNode> items;        // kArray
  std::vector<Member> members;        // kObject, in document order, repeats kept

  // The value as a plain JSON value; of repeated member names the last one counts.
  Json to_json() const;
  // How the value reads in a failure text: "null", "boolean `true`", "integer `-1`",
  // "floating point `38410.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;
};

struct JsonNode::Member {
  std::string name;
  JsonNode value;
};

// Parses a whole text (only white space may follow the value). The failure text is the parser's
// own description of where and why it stopped. Nesting deeper than `kMaxJsonNodeDepth` fails.
inline constexpr std::size_t kMaxJsonNodeDepth = 128;
Result<JsonNode> parse_json_node(std::string_view text);

// The node of an already parsed value (page arguments); objects then hold no repeated names.
JsonNode json_node_from(const Json& value);

// The node written compactly, members in their order and every number in the text it was
// written in ("-0", "1.50" and integers beyond 64 bits stay as they were).
std::string to_compact(const JsonNode& node);

}  // namespace mivra
