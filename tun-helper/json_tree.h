// A strict JSON reader for the tunnel helper: it turns a configuration into a
// flat tree of byte spans over the original text (no copies, no decoding), so
// the helper can judge its shape without any library. Anything outside
// RFC 8259 (comments, trailing commas, control characters in strings, a BOM,
// text after the value) is malformed, and so is a member name holding an
// escape: the helper compares names byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tun_helper {

// One value. Nodes are stored in document order, so a non-empty container's
// first child is the node right after it.
struct JsonNode {
  static constexpr uint32_t kNone = 0xffffffffu;
  uint32_t begin;  // its first byte: '{', '[', '"', 't', 'f', 'n', '-' or a digit
  uint32_t end;    // one past its last byte
  uint32_t name;   // offset of the member name's opening quote; kNone outside an object
  uint32_t next;   // index of the next value in the same container, or kNone
};

enum class JsonParse { kOk, kMalformed, kTooManyValues, kNoMemory };

// At least as many values as a JSON text holds (exactly as many when it has
// no empty container): one, and one more for each comma and each opening
// bracket outside strings. Found without building anything.
size_t json_value_bound(const char* text, size_t length);

class JsonTree {
 public:
  // Containers nested deeper than this are malformed.
  static constexpr int kMaxDepth = 64;

  JsonTree() = default;
  ~JsonTree();
  JsonTree(const JsonTree&) = delete;
  JsonTree& operator=(const JsonTree&) = delete;

  // Reads exactly one value filling the whole text (white space around it
  // allowed). A text that may hold more than `max_values` values is refused
  // before any node is made.
  JsonParse parse(const char* text, size_t length, size_t max_values);

  // The root is node 0 after a successful parse.
  const JsonNode& node(uint32_t index) const { return nodes_[index]; }
  char kind(uint32_t index) const { return text_[nodes_[index].begin]; }
  bool is_object(uint32_t index) const { return kind(index) == '{'; }
  bool is_array(uint32_t index) const { return kind(index) == '['; }
  bool is_container(uint32_t index) const { return is_object(index) || is_array(index); }

  // The first child of a container, or kNone when it is empty.
  uint32_t first_child(uint32_t index) const;
  // The value's bytes as written.
  std::string_view text(uint32_t index) const {
    return {text_ + nodes_[index].begin, nodes_[index].end - nodes_[index].begin};
  }
  // A member's name without its quotes.
  std::string_view name(uint32_t index) const;
  // A string value without its quotes, only when it holds no escape.
  bool plain_string(uint32_t index, std::string_view* value) const;
  // A string value decoded into `out`, when it fits in `capacity` bytes and
  // its only escapes are \" \\ and \/ (the ones a text of printable
  // characters needs).
  bool unescaped_string(uint32_t index, char* out, size_t capacity, size_t* length) const;
  // The member of an object with exactly this name (the first one), or kNone.
  uint32_t member(uint32_t object, std::string_view name) const;

 private:
  class Reader;

  const char* text_ = nullptr;
  JsonNode* nodes_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace tun_helper
