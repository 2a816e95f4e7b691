#pragma once
// A JSON text checked in one pass and kept flat: every value is one entry pointing into the text,
// so a reader walks, checks or skips whole subtrees without a node, a string or a number being
// built for what it does not keep. The tape accepts exactly the texts `parse_json_node` accepts
// (strict JSON, a leading byte order mark, nesting up to `kMaxJsonNodeDepth`); it has no failure
// texts of its own, so a refused text is read by `parse_json_node` for the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strict_json.h"

namespace mivra {

class JsonTapeValue;

class JsonTape {
 public:
  // The tape of a whole text (only white space may follow the value, or a NUL byte and then
  // anything, as the node parser takes NUL for the end of the text); nullopt when
  // `parse_json_node` would refuse it. Texts of 256 MiB and more are always refused.
  static std::optional<JsonTape> scan(std::string_view text);

  JsonTapeValue root() const;

 private:
  friend class JsonTapeValue;
  friend class JsonTapeScanner;

  // Offsets and entry indexes take 28 bits, so texts stop short of this size.
  static constexpr std::size_t kMaxText = std::size_t{1} << 28;

  // Eight bytes a value: the tape of a text of megabytes is written and read once through, and
  // every page of it is a fresh page to fault in, so its size is much of the time a read takes.
  struct Entry {
    // Strings: where the value's bytes begin, in the text or in `unescaped_`; numbers: where the
    // number as written begins; containers: the number of items or members; booleans: the value.
    std::uint32_t begin_or_count = 0;
    // Strings and numbers: where those bytes end; containers: the index of the entry after the
    // value and everything inside it (after any other value comes the next entry).
    std::uint32_t end_or_after : 28 = 0;
    std::uint32_t kind : 3 = 0;       // a JsonNode::Kind
    std::uint32_t unescaped : 1 = 0;  // a string written with escapes, kept decoded in `unescaped_`
  };
  static_assert(sizeof(Entry) == 8);
  static_assert(static_cast<unsigned>(JsonNode::Kind::kObject) < (1u << 3), "kind takes 3 bits");

  // The index of the entry after the value at `index` and everything inside it.
  std::uint32_t after(std::uint32_t index) const {
    const Entry& entry = entries_[index];
    const auto kind = static_cast<JsonNode::Kind>(entry.kind);
    const bool container = kind == JsonNode::Kind::kArray || kind == JsonNode::Kind::kObject;
    return container ? entry.end_or_after : index + 1;
  }

  std::string_view text_;
  std::vector<Entry> entries_;  // in document order; a member is its name's entry, then its value
  std::string unescaped_;
};

// One value of a tape; valid while the tape and its text are.
class JsonTapeValue {
 public:
  JsonTapeValue(const JsonTape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

  JsonNode::Kind kind() const { return static_cast<JsonNode::Kind>(entry().kind); }
  bool boolean() const { return entry().begin_or_count != 0; }
  std::uint64_t unsigned_number() const;  // kUnsigned
  std::int64_t negative_number() const;   // kNegative
  std::string_view text() const;          // kString: the value; kFloat: the number as written
  std::size_t size() const { return entry().begin_or_count; }  // items or members

  // `fn(item)` for each item in order while it answers true; answers whether all were visited.
  template <class Fn>
  bool each_item(Fn&& fn) const {
    std::uint32_t at = index_ + 1;
    for (std::uint32_t i = 0; i < size(); ++i) {
      if (!fn(JsonTapeValue(tape_, at))) return false;
      at = tape_->after(at);
    }
    return true;
  }
  // `fn(name, value)` for each member in document order, repeats included, while it answers true.
  template <class Fn>
  bool each_member(Fn&& fn) const {
    std::uint32_t at = index_ + 1;
    for (std::uint32_t i = 0; i < size(); ++i) {
      if (!fn(JsonTapeValue(tape_, at).text(), JsonTapeValue(tape_, at + 1))) return false;
      at = tape_->after(at + 1);
    }
    return true;
  }

  // As `JsonNode::describe` and `JsonNode::to_json` answer for the same value.
  std::string describe() const;
  Json to_json() const;

 private:
  const JsonTape::Entry& entry() const { return tape_->entries_[index_]; }

  const JsonTape* tape_;
  std::uint32_t index_;
};

}  // namespace mivra
