#include "json_tree.h"

#include <cstdlib>
#include <cstring>

namespace tun_helper {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Recursive descent over the text; every value it meets becomes one node.
class JsonTree::Reader {
 public:
  Reader(JsonTree& tree, const char* text, size_t length)
      : tree_(tree), text_(text), length_(length) {}

  JsonParse read_document() {
    skip_space();
    if (!read_value(JsonNode::kNone, 0)) return failure_;
    skip_space();
    return at_ == length_ ? JsonParse::kOk : JsonParse::kMalformed;
  }

 private:
  bool fail(JsonParse why) {
    failure_ = why;
    return false;
  }
  bool malformed() { return fail(JsonParse::kMalformed); }

  void skip_space() {
    while (at_ < length_ && is_space(text_[at_])) ++at_;
  }

  bool take(char c) {
    if (at_ < length_ && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // The nodes were counted beforehand: a text that asks for more than that
  // count is not the text that was counted, so it is malformed.
  bool add_node(uint32_t name, uint32_t* index) {
    if (tree_.count_ == tree_.capacity_) return malformed();
    *index = tree_.count_++;
    tree_.nodes_[*index] = JsonNode{static_cast<uint32_t>(at_), 0, name, JsonNode::kNone};
    return true;
  }

  // A string starting at the current quote; `escaped` tells whether it held a backslash.
  bool read_string(bool* escaped) {
    *escaped = false;
    if (!take('"')) return malformed();
    while (at_ < length_) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return malformed();
      if (c != '\\') continue;
      *escaped = true;
      if (at_ >= length_) return malformed();
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (at_ >= length_ || !is_hex(text_[at_++])) return malformed();
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return malformed();
      }
    }
    return malformed();
  }

  bool read_digits() {
    const size_t start = at_;
    while (at_ < length_ && is_digit(text_[at_])) ++at_;
    return at_ > start;
  }

  bool read_number() {
    take('-');
    if (take('0')) {
      // no further integer digits after a leading zero
    } else if (!read_digits()) {
      return malformed();
    }
    if (take('.') && !read_digits()) return malformed();
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!read_digits()) return malformed();
    }
    return true;
  }

  bool read_word(const char* word) {
    const size_t size = std::strlen(word);
    if (length_ - at_ < size || std::memcmp(text_ + at_, word, size) != 0) return malformed();
    at_ += size;
    return true;
  }

  // Members or elements up to the closing bracket; each child is linked to the one before.
  bool read_children(bool object, int depth) {
    const char close = object ? '}' : ']';
    skip_space();
    if (take(close)) return true;
    uint32_t previous = JsonNode::kNone;
    for (;;) {
      uint32_t name = JsonNode::kNone;
      if (object) {
        name = static_cast<uint32_t>(at_);
        bool escaped = false;
        if (!read_string(&escaped)) return false;
        if (escaped) return malformed();
        skip_space();
        if (!take(':')) return malformed();
        skip_space();
      }
      const uint32_t child = tree_.count_;
      if (!read_value(name, depth)) return false;
      if (previous != JsonNode::kNone) tree_.nodes_[previous].next = child;
      previous = child;
      skip_space();
      if (take(close)) return true;
      if (!take(',')) return malformed();
      skip_space();
    }
  }

  bool read_value(uint32_t name, int depth) {
    if (at_ >= length_) return malformed();
    uint32_t index = 0;
    if (!add_node(name, &index)) return false;
    const char c = text_[at_];
    bool ok = false;
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return malformed();
      ++at_;
      ok = read_children(c == '{', depth + 1);
    } else if (c == '"') {
      bool escaped = false;
      ok = read_string(&escaped);
    } else if (c == 't') {
      ok = read_word("true");
    } else if (c == 'f') {
      ok = read_word("false");
    } else if (c == 'n') {
      ok = read_word("null");
    } else if (c == '-' || is_digit(c)) {
      ok = read_number();
    } else {
      return malformed();
    }
    if (ok) tree_.nodes_[index].end = static_cast<uint32_t>(at_);
    return ok;
  }

  JsonTree& tree_;
  const char* text_;
  size_t length_;
  size_t at_ = 0;
  JsonParse failure_ = JsonParse::kMalformed;
};

JsonTree::~JsonTree() { std::free(nodes_); }

size_t json_value_bound(const char* text, size_t length) {
  size_t bound = 1;
  for (size_t at = 0; at < length; ++at) {
    const char c = text[at];
    if (c == ',' || c == '[' || c == '{') {
      ++bound;
    } else if (c == '"') {
      // Up to the closing quote; a backslash takes the byte after it along.
      for (++at; at < length && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
    }
  }
  return bound;
}

JsonParse JsonTree::parse(const char* text, size_t length, size_t max_values) {
  text_ = text;
  count_ = 0;
  if (length >= JsonNode::kNone) return JsonParse::kMalformed;
  const size_t bound = json_value_bound(text, length);
  if (bound > max_values) return JsonParse::kTooManyValues;
  if (bound > capacity_) {
    std::free(nodes_);
    capacity_ = 0;
    nodes_ = static_cast<JsonNode*>(std::malloc(bound * sizeof(JsonNode)));
    if (nodes_ == nullptr) return JsonParse::kNoMemory;
    capacity_ = static_cast<uint32_t>(bound);
  }
  return Reader(*this, text, length).read_document();
}

uint32_t JsonTree::first_child(uint32_t index) const {
  const uint32_t after = index + 1;
  return after < count_ && nodes_[after].begin < nodes_[index].end ? after : JsonNode::kNone;
}

std::string_view JsonTree::name(uint32_t index) const {
  const uint32_t start = nodes_[index].name + 1;
  const char* close =
      static_cast<const char*>(std::memchr(text_ + start, '"', nodes_[index].begin - start));
  return {text_ + start, static_cast<size_t>(close - (text_ + start))};
}

bool JsonTree::plain_string(uint32_t index, std::string_view* value) const {
  const std::string_view written = text(index);
  if (written.front() != '"') return false;
  const std::string_view inner = written.substr(1, written.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return false;
  *value = inner;
  return true;
}

bool JsonTree::unescaped_string(uint32_t index, char* out, size_t capacity, size_t* length) const {
  const std::string_view written = text(index);
  if (written.front() != '"') return false;
  size_t size = 0;
  for (size_t at = 1; at + 1 < written.size(); ++at) {
    char c = written[at];
    if (c == '\\') {
      c = written[++at];
      if (c != '"' && c != '\\' && c != '/') return false;
    }
    if (size == capacity) return false;
    out[size++] = c;
  }
  *length = size;
  return true;
}

uint32_t JsonTree::member(uint32_t object, std::string_view wanted) const {
  for (uint32_t child = first_child(object); child != JsonNode::kNone; child = nodes_[child].next) {
    if (name(child) == wanted) return child;
  }
  return JsonNode::kNone;
}

}  // namespace tun_helper
