// Fuzz target for the JSON tape: on any bytes it accepts exactly what the node parser accepts, and
// reads the same values.
#include "base/json_tape.h"
#include "testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<JsonTape> tape = JsonTape::scan(text);
  const Result<JsonNode> node = parse_json_node(text);
  fuzz::require(tape.has_value() == node.ok(), "the tape accepts what the node parser accepts");
  if (tape) {
    fuzz::require(tape->root().to_json() == node.value().to_json(),
                  "the tape reads the values the node parser reads");
    fuzz::require(tape->root().describe() == node.value().describe(),
                  "the tape describes the value as the node parser does");
  }
  return 0;
}
