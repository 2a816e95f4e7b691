#pragma once
// Typed records and their two JSON forms, declared once per record.
//
// A record type `R` describes itself with a specialisation of `RecordFields<R>`: its name and
// its fields in declared order, each with its JSON key (and aliases, if any) and the member it
// fills. From that one list come:
// - the file form (`to_file_json`): every key in declared order, empty optionals as null;
// - the value form (`to_value_json`): the same members as a `Json`, so keys in byte order;
// - the strict readers (`read_record_text`, `read_record_value`): a record is read from an object
//   (keys in any order, unknown keys skipped, a key or alias given twice fails, a missing required
//   key fails, a missing or null optional is empty) or from an array of its fields in declared
//   order (exactly one element per field). Texts take strings only, flags booleans only, integers
//   non-negative integers in range written without fraction or exponent. The first failure ends
//   the read; its text names a record as "struct <Name>".
//
// Besides records, fields may be texts, flags, std::uint64_t, std::uint16_t, any JSON value
// (`Json`, stored as read), std::optional / std::vector of a field type, and maps from text to a
// field type (an object; a repeated member name replaces the earlier one).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_tape.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace mivra {

template <class Record>
struct RecordFields;  // specialised per record: kName and kFields

template <class Record, class Member>
struct RecordField {
  std::string_view key;
  Member Record::*member;
  std::array<std::string_view, 2> aliases{};  // other names the reader accepts; empty = none
};

template <class Record, class Member>
constexpr RecordField<Record, Member> record_field(std::string_view key, Member Record::*member,
                                                   std::array<std::string_view, 2> aliases = {}) {
  return {key, member, aliases};
}

template <class T>
concept JsonRecord = requires {
  RecordFields<T>::kFields;
  RecordFields<T>::kName;
};

namespace json_record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class Node>
Error invalid_type(const Node& node, std::string_view expected) {
  return Error{"invalid type: " + node.describe() + ", expected " + std::string(expected)};
}

template <class T>
std::string expected_text() {
  if constexpr (JsonRecord<T>) {
    return "struct " + std::string(RecordFields<T>::kName);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else {
    static_assert(IsTextMap<T>::value, "no JSON reading for this field type");
    return "a map";
  }
}

// Calls `fn(field, index)` for each field in declared order while it answers true.
template <class Fields, class Fn>
void for_each_field(const Fields& fields, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (void)(fn(std::get<I>(fields), I) && ...); }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// Each field's names, in declared order: its key, then its aliases (empty = none).
using FieldNames = std::array<std::string_view, 3>;
template <class Record>
constexpr auto kFieldNames = []<std::size_t... I>(std::index_sequence<I...>) {
  constexpr auto& fields = RecordFields<Record>::kFields;
  return std::array<FieldNames, sizeof...(I)>{{FieldNames{
      std::get<I>(fields).key, std::get<I>(fields).aliases[0], std::get<I>(fields).aliases[1]}...}};
}
(std::make_index_sequence<std::tuple_size_v<decltype(RecordFields<Record>::kFields)>>{});

constexpr bool has_name(const FieldNames& names, std::string_view name) {
  for (const std::string_view candidate : names) {
    if (!candidate.empty() && candidate == name) return true;
  }
  return false;
}

// Whether no name is given twice among the fields of a record.
template <std::size_t kCount>
constexpr bool names_distinct(const std::array<FieldNames, kCount>& fields) {
  std::array<std::string_view, 3 * kCount> seen{};
  std::size_t used = 0;
  for (const FieldNames& names : fields) {
    for (const std::string_view name : names) {
      if (name.empty()) continue;
      for (std::size_t i = 0; i < used; ++i) {
        if (seen[i] == name) return false;
      }
      seen[used++] = name;
    }
  }
  return true;
}

// The index of the field named `name`, or the number of fields when none is; the field at
// `likely`, if any, is asked first.
template <std::size_t kCount>
std::size_t field_index(const std::array<FieldNames, kCount>& fields, std::string_view name,
                        std::size_t likely) {
  if (likely < kCount && has_name(fields[likely], name)) return likely;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (has_name(fields[i], name)) return i;
  }
  return kCount;
}

// A parsed node as the readers below walk it; a `JsonTapeValue` offers the same.
class JsonNodeValue {
 public:
  explicit JsonNodeValue(const JsonNode& node) : node_(&node) {}

  JsonNode::Kind kind() const { return node_->kind; }
  bool boolean() const { return node_->boolean; }
  std::uint64_t unsigned_number() const { return node_->unsigned_number; }
  std::int64_t negative_number() const { return node_->negative_number; }
  std::string_view text() const { return node_->text; }
  std::size_t size() const {
    return kind() == JsonNode::Kind::kArray ? node_->items.size() : node_->members.size();
  }
  template <class Fn>
  bool each_item(Fn&& fn) const {
    for (const JsonNode& item : node_->items) {
      if (!fn(JsonNodeValue(item))) return false;
    }
    return true;
  }
  template <class Fn>
  bool each_member(Fn&& fn) const {
    for (const JsonNode::Member& member : node_->members) {
      if (!fn(std::string_view(member.name), JsonNodeValue(member.value))) return false;
    }
    return true;
  }
  std::string describe() const { return node_->describe(); }
  Json to_json() const { return node_->to_json(); }

 private:
  const JsonNode* node_;
};

// Which fields of a record are kept; the others are read for their failures only.
struct KeepEveryField {
  template <class Field>
  bool operator()(const Field&) const {
    return true;
  }
};

template <class Record, class Member>
struct KeepOneField {
  Member Record::*member;

  template <class Field>
  bool operator()(const Field& field) const {
    if constexpr (std::is_same_v<decltype(field.member), Member Record::*>) {
      return field.member == member;
    } else {
      return false;
    }
  }
};

// Every reader below takes the value to fill as a pointer: null reads the node for its failures
// only, with the same checks in the same order, and keeps nothing.
template <class T, class Node>
Status read_field(const Node& node, T* out);

template <class Field, class Record>
auto* field_target(const Field& field, Record* out, bool keep) {
  using Member = std::remove_reference_t<decltype(out->*(field.member))>;
  return out != nullptr && keep ? &(out->*(field.member)) : static_cast<Member*>(nullptr);
}

template <class Record, class Node, class Keep = KeepEveryField>
Status read_record(const Node& node, Record* out, Keep keep = {}) {
  constexpr auto& fields = RecordFields<Record>::kFields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if (node.kind() == JsonNode::Kind::kArray) {
    Status status;
    std::size_t position = 0;
    node.each_item([&](const Node& item) {
      if (position == count) return false;
      for_each_field(fields, [&](const auto& field, std::size_t index) {
        if (index != position) return true;
        status = read_field(item, field_target(field, out, keep(field)));
        return false;
      });
      ++position;
      return status.ok();
    });
    if (!status.ok()) return status;
    if (node.size() != count) {
      return Error{"invalid length " + std::to_string(node.size()) + ", expected " +
                   expected_text<Record>() + " with " + std::to_string(count) + " elements"};
    }
    return {};
  }
  if (node.kind() != JsonNode::Kind::kObject) return invalid_type(node, expected_text<Record>());

  constexpr auto& names = kFieldNames<Record>;
  static_assert(names_distinct(names), "a name that two fields share would read into either");
  std::array<bool, count> seen{};
  // Files list the fields in declared order, so the one after the last found is asked first.
  std::size_t after_last = 0;
  Status status;
  node.each_member([&](std::string_view name, const Node& value) {
    const std::size_t named = field_index(names, name, after_last);
    if (named == count) return true;  // an unknown member is skipped
    after_last = named + 1;
    for_each_field(fields, [&](const auto& field, std::size_t index) {
      if (index != named) return true;
      if (seen[index]) {
        status = Error{"duplicate field `" + std::string(field.key) + "`"};
      } else {
        seen[index] = true;
        status = read_field(value, field_target(field, out, keep(field)));
      }
      return false;
    });
    return status.ok();
  });
  if (!status.ok()) return status;
  Status missing;
  for_each_field(fields, [&](const auto& field, std::size_t index) {
    using Member = std::remove_cvref_t<decltype(std::declval<Record&>().*(field.member))>;
    if (seen[index] || IsOptional<Member>::value) return true;
    missing = Error{"missing field `" + std::string(field.key) + "`"};
    return false;
  });
  return missing;
}

template <class T, class Node>
Status read_field(const Node& node, T* out) {
  using Kind = JsonNode::Kind;
  if constexpr (JsonRecord<T>) {
    return read_record(node, out);
  } else if constexpr (IsOptional<T>::value) {
    if (node.kind() == Kind::kNull) {
      if (out != nullptr) out->reset();
      return {};
    }
    return read_field(node, out != nullptr ? &out->emplace() : nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    if (out != nullptr) *out = node.to_json();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind() != Kind::kString) return invalid_type(node, expected_text<T>());
    if (out != nullptr) *out = node.text();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind() != Kind::kBoolean) return invalid_type(node, expected_text<T>());
    if (out != nullptr) *out = node.boolean();
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t>) {
    if (node.kind() == Kind::kNegative ||
        (node.kind() == Kind::kUnsigned &&
         node.unsigned_number() > std::numeric_limits<T>::max())) {
      return Error{"invalid value: " + node.describe() + ", expected " + expected_text<T>()};
    }
    if (node.kind() != Kind::kUnsigned) return invalid_type(node, expected_text<T>());
    if (out != nullptr) *out = static_cast<T>(node.unsigned_number());
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (node.kind() != Kind::kArray) return invalid_type(node, expected_text<T>());
    T items(out != nullptr ? node.size() : 0);
    std::size_t position = 0;
    Status status;
    node.each_item([&](const Node& item) {
      status = read_field(item, out != nullptr ? &items[position++] : nullptr);
      return status.ok();
    });
    if (!status.ok()) return status;
    if (out != nullptr) *out = std::move(items);
    return {};
  } else {
    static_assert(IsTextMap<T>::value, "no JSON reading for this field type");
    if (node.kind() != Kind::kObject) return invalid_type(node, expected_text<T>());
    T entries;
    Status status;
    node.each_member([&](std::string_view name, const Node& value) {
      status = read_field(value, out != nullptr ? &entries[std::string(name)] : nullptr);
      return status.ok();
    });
    if (!status.ok()) return status;
    if (out != nullptr) *out = std::move(entries);
    return {};
  }
}

// Reads a whole text into `out`, keeping the fields `keep` names. A text the tape refuses is read
// by the node parser, whose failure text the user then sees.
template <class Record, class Keep>
Status read_text_into(std::string_view text, Record& out, Keep keep) {
  if (const std::optional<JsonTape> tape = JsonTape::scan(text)) {
    return read_record(tape->root(), &out, keep);
  }
  Result<JsonNode> node = parse_json_node(text);
  if (!node.ok()) return Error{node.error()};
  return read_record(JsonNodeValue(node.value()), &out, keep);
}

template <class J, class T>
J write_field(const T& value) {
  if constexpr (JsonRecord<T>) {
    J out = J::object();
    for_each_field(RecordFields<T>::kFields, [&](const auto& field, std::size_t) {
      out[std::string(field.key)] = write_field<J>(value.*(field.member));
      return true;
    });
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return value ? write_field<J>(*value) : J(nullptr);
  } else if constexpr (IsVector<T>::value) {
    J out = J::array();
    for (const auto& item : value) out.push_back(write_field<J>(item));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    J out = J::object();
    for (const auto& [name, item] : value) out[name] = write_field<J>(item);
    return out;
  } else {
    // Texts, flags, integers, and JSON values (which keep their keys in byte order).
    return J(value);
  }
}

}  // namespace json_record_detail

// The file form: keys in declared order at every depth.
template <JsonRecord R>
OrderedJson to_file_json(const R& record) {
  return json_record_detail::write_field<OrderedJson>(record);
}

// The file form pretty-printed with two-space indentation, UTF-8 written as is, no final newline.
template <JsonRecord R>
std::string to_file_text(const R& record) {
  return to_pretty(to_file_json(record));
}

// The value form, for answers: keys in byte order like every assembled object.
template <JsonRecord R>
Json to_value_json(const R& record) {
  return json_record_detail::write_field<Json>(record);
}

// A list of records in the value form, order kept.
template <JsonRecord R>
Json to_value_json(const std::vector<R>& records) {
  return json_record_detail::write_field<Json>(records);
}

// Reads a whole file text (only white space may follow the record).
template <JsonRecord R>
Result<R> read_record_text(std::string_view text) {
  R record{};
  if (Status read =
          json_record_detail::read_text_into(text, record, json_record_detail::KeepEveryField{});
      !read.ok()) {
    return Error{read.error()};
  }
  return record;
}

// Reads a whole file text as `read_record_text<R>` does, failing where it fails with the same
// text, but builds only `member`: the rest of the record is checked and dropped.
template <JsonRecord R, class Member>
Result<Member> read_record_member_text(std::string_view text, Member R::*member) {
  R record{};
  if (Status read = json_record_detail::read_text_into(
          text, record, json_record_detail::KeepOneField<R, Member>{member});
      !read.ok()) {
    return Error{read.error()};
  }
  return std::move(record.*member);
}

// Reads a record from an already parsed value (a page or agent argument).
template <JsonRecord R>
Result<R> read_record_value(const Json& value) {
  R record{};
  const JsonNode node = json_node_from(value);
  if (Status read =
          json_record_detail::read_field(json_record_detail::JsonNodeValue(node), &record);
      !read.ok()) {
    return Error{read.error()};
  }
  return record;
}

// Reads a list of records from an already parsed value ("invalid type: ..., expected a sequence"
// when it is no array).
template <JsonRecord R>
Result<std::vector<R>> read_record_list_value(const Json& value) {
  std::vector<R> records;
  const JsonNode node = json_node_from(value);
  if (Status read =
          json_record_detail::read_field(json_record_detail::JsonNodeValue(node), &records);
      !read.ok()) {
    return Error{read.error()};
  }
  return records;
}

}  // namespace mivra
