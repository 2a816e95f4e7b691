#include "base/strict_json.h"

#include <optional>

namespace mivra {
namespace {

// Builds the node tree from the parser's events. Containers under construction are kept on a
// stack; a finished value goes into its parent (as an item or as the pending member's value).
class NodeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(JsonNode{}); }
  bool boolean(bool value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::kBoolean;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::kNegative;
    node.negative_number = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::kUnsigned;
    node.unsigned_number = value;
    return add(std::move(node));
  }
  bool number_float(number_float_t value, const string_t& written) override {
    JsonNode node;
    node.kind = JsonNode::Kind::kFloat;
    node.float_number = value;
    node.text = written;
    return add(std::move(node));
  }
  bool string(string_t& value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::kString;
    node.text = std::move(value);
    return add(std::move(node));
  }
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
  JsonNode node;
  switch (value.type()) {
    case Json::value_t::boolean:
      node.kind = JsonNode::Kind::kBoolean;
      node.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      node.kind = JsonNode::Kind::kUnsigned;
      node.unsigned_number = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer:
      // Values built in code may hold a non-negative number in the signed kind.
      if (const auto n = value.get<std::int64_t>(); n >= 0) {
        node.kind = JsonNode::Kind::kUnsigned;
        node.unsigned_number = static_cast<std::uint64_t>(n);
      } else {
        node.kind = JsonNode::Kind::kNegative;
        node.negative_number = n;
      }
      break;
    case Json::value_t::number_float:
      node.kind = JsonNode::Kind::kFloat;
      node.float_number = value.get<double>();
      node.text = value.dump();
      break;
    case Json::value_t::string:
      node.kind = JsonNode::Kind::kString;
      node.text = value.get<std::string>();
      break;
    case Json::value_t::array:
      node.kind = JsonNode::Kind::kArray;
      for (const Json& item : value) node.items.push_back(json_node_from(item));
      break;
    case Json::value_t::object:
      node.kind = JsonNode::Kind::kObject;
      for (const auto& [name, member] : value.items()) {
        node.members.push_back({name, json_node_from(member)});
      }
      break;
    default:
      break;  // null, and the binary kind JSON text never produces
  }
  return node;
}

}  // namespace mivra
