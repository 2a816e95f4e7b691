#include "base/strict_json.h"

#include <optional>

namespace mivra {
namespace {

JsonNode boolean_node(bool value) {
  JsonNode node;
  node.kind = JsonNode::Kind::kBoolean;
  node.boolean = value;
  return node;
}

// An integer by its sign: the unsigned kind for 0 and up, the negative kind below.
JsonNode integer_node(std::int64_t value) {
  JsonNode node;
  if (value >= 0) {
    node.kind = JsonNode::Kind::kUnsigned;
    node.unsigned_number = static_cast<std::uint64_t>(value);
  } else {
    node.kind = JsonNode::Kind::kNegative;
    node.negative_number = value;
  }
  return node;
}

JsonNode unsigned_node(std::uint64_t value) {
  JsonNode node;
  node.kind = JsonNode::Kind::kUnsigned;
  node.unsigned_number = value;
  return node;
}

JsonNode float_node(double value, std::string written) {
  JsonNode node;
  node.kind = JsonNode::Kind::kFloat;
  node.float_number = value;
  node.text = std::move(written);
  return node;
}

JsonNode string_node(std::string value) {
  JsonNode node;
  node.kind = JsonNode::Kind::kString;
  node.text = std::move(value);
  return node;
}

// Builds the node tree from the parser's events. Containers under construction are kept on a
// stack; a finished value goes into its parent (as an item or as the pending member's value).
class NodeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(JsonNode{}); }
  bool boolean(bool value) override { return add(boolean_node(value)); }
  bool number_integer(number_integer_t value) override {
    // The parser reports every number written with a minus sign here, "-0" included: all of
    // them are negative as far as the records are concerned.
    JsonNode node;
    node.kind = JsonNode::Kind::kNegative;
    node.negative_number = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override { return add(unsigned_node(value)); }
  bool number_float(number_float_t value, const string_t& written) override {
    return add(float_node(value, written));
  }
  bool string(string_t& value) override { return add(string_node(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::kObject); }
  bool key(string_t& name) override {
    stack_.back().members.push_back({std::move(name), JsonNode{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: ..." without the tag.
    std::string_view what = e.what();
    if (const auto tag_end = what.find("] "); what.starts_with('[') && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    return fail(std::string(what));
  }

  Result<JsonNode> result() && {
    if (error_) return Error{*error_};
    return std::move(root_);
  }

 private:
  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxJsonNodeDepth) return fail("recursion limit exceeded");
    JsonNode node;
    node.kind = kind;
    stack_.push_back(std::move(node));
    return true;
  }
  bool close() {
    JsonNode done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(JsonNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (JsonNode& parent = stack_.back(); parent.kind == JsonNode::Kind::kArray) {
      parent.items.push_back(std::move(node));
    } else {
      parent.members.back().value = std::move(node);
    }
    return true;
  }
  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  std::vector<JsonNode> stack_;
  JsonNode root_;
  std::optional<std::string> error_;
};

}  // namespace

Result<JsonNode> parse_json_node(std::string_view text) {
  NodeBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                  /*strict=*/true);
  return std::move(builder).result();
}

Json JsonNode::to_json() const {
  switch (kind) {
    case Kind::kNull: return nullptr;
    case Kind::kBoolean: return boolean;
    case Kind::kUnsigned: return unsigned_number;
    case Kind::kNegative: return negative_number;
    case Kind::kFloat: return float_number;
    case Kind::kString: return text;
    case Kind::kArray: {
      Json out = Json::array();
      for (const JsonNode& item : items) out.push_back(item.to_json());
      return out;
    }
    case Kind::kObject: {
      Json out = Json::object();
      for (const Member& member : members) out[member.name] = member.value.to_json();
      return out;
    }
  }
  return nullptr;
}

std::string JsonNode::describe() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned: return "integer `" + std::to_string(unsigned_number) + "`";
    case Kind::kNegative: return "integer `" + std::to_string(negative_number) + "`";
    case Kind::kFloat: return "floating point `" + text + "`";
    case Kind::kString: return "string " + to_compact(Json(text));
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

JsonNode json_node_from(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return boolean_node(value.get<bool>());
    case Json::value_t::number_unsigned: return unsigned_node(value.get<std::uint64_t>());
    // Values built in code may hold a non-negative number in the signed kind.
    case Json::value_t::number_integer: return integer_node(value.get<std::int64_t>());
    case Json::value_t::number_float: return float_node(value.get<double>(), value.dump());
    case Json::value_t::string: return string_node(value.get<std::string>());
    case Json::value_t::array: {
      JsonNode node;
      node.kind = JsonNode::Kind::kArray;
      for (const Json& item : value) node.items.push_back(json_node_from(item));
      return node;
    }
    case Json::value_t::object: {
      JsonNode node;
      node.kind = JsonNode::Kind::kObject;
      for (const auto& [name, member] : value.items()) {
        node.members.push_back({name, json_node_from(member)});
      }
      return node;
    }
    default: return JsonNode{};  // null, and the binary kind JSON text never produces
  }
}

namespace {

void append_compact(const JsonNode& node, std::string& out) {
  using Kind = JsonNode::Kind;
  switch (node.kind) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBoolean: out += node.boolean ? "true" : "false"; return;
    case Kind::kUnsigned: out += std::to_string(node.unsigned_number); return;
    // Only a parsed "-0" is a negative kind holding 0.
    case Kind::kNegative:
      out += node.negative_number == 0 ? "-0" : std::to_string(node.negative_number);
      return;
    case Kind::kFloat: out += node.text; return;
    case Kind::kString: out += to_compact(Json(node.text)); return;
    case Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        append_compact(node.items[i], out);
      }
      out += ']';
      return;
    case Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out += ',';
        out += to_compact(Json(node.members[i].name));
        out += ':';
        append_compact(node.members[i].value, out);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::string to_compact(const JsonNode& node) {
  std::string out;
  append_compact(node, out);
  return out;
}

}  // namespace mivra
