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

  bool named(std::string_view name) const {
    if (name == key) return true;
    for (const std::string_view alias : aliases) {
      if (!alias.empty() && alias == name) return true;
    }
    return false;
  }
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

inline Error invalid_type(const JsonNode& node, std::string_view expected) {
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

template <class T>
Status read_field(const JsonNode& node, T& out);

template <class Record>
Status read_record(const JsonNode& node, Record& out) {
  constexpr auto& fields = RecordFields<Record>::kFields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const std::string expected = expected_text<Record>();  // "struct <Name>"

  if (node.kind == JsonNode::Kind::kArray) {
    Status status;
    for_each_field(fields, [&](const auto& field, std::size_t index) {
      if (index >= node.items.size()) return false;
      status = read_field(node.items[index], out.*(field.member));
      return status.ok();
    });
    if (!status.ok()) return status;
    if (node.items.size() != count) {
      return Error{"invalid length " + std::to_string(node.items.size()) + ", expected " +
                   expected + " with " + std::to_string(count) + " elements"};
    }
    return {};
  }
  if (node.kind != JsonNode::Kind::kObject) return invalid_type(node, expected);

  std::array<bool, count> seen{};
  for (const JsonNode::Member& member : node.members) {
    Status status;
    for_each_field(fields, [&](const auto& field, std::size_t index) {
      if (!field.named(member.name)) return true;
      if (seen[index]) {
        status = Error{"duplicate field `" + std::string(field.key) + "`"};
      } else {
        seen[index] = true;
        status = read_field(member.value, out.*(field.member));
      }
      return false;
    });
    if (!status.ok()) return status;  // unknown members were skipped above
  }
  Status missing;
  for_each_field(fields, [&](const auto& field, std::size_t index) {
    using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
    if (seen[index] || IsOptional<Member>::value) return true;
    missing = Error{"missing field `" + std::string(field.key) + "`"};
    return false;
  });
  return missing;
}

template <class T>
Status read_field(const JsonNode& node, T& out) {
  using Kind = JsonNode::Kind;
  if constexpr (JsonRecord<T>) {
    return read_record(node, out);
  } else if constexpr (IsOptional<T>::value) {
    if (node.kind == Kind::kNull) {
      out.reset();
      return {};
    }
    return read_field(node, out.emplace());
  } else if constexpr (std::is_same_v<T, Json>) {
    out = node.to_json();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != Kind::kString) return invalid_type(node, expected_text<T>());
    out = node.text;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != Kind::kBoolean) return invalid_type(node, expected_text<T>());
    out = node.boolean;
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t>) {
    if (node.kind == Kind::kNegative ||
        (node.kind == Kind::kUnsigned && node.unsigned_number > std::numeric_limits<T>::max())) {
      return Error{"invalid value: " + node.describe() + ", expected " + expected_text<T>()};
    }
    if (node.kind != Kind::kUnsigned) return invalid_type(node, expected_text<T>());
    out = static_cast<T>(node.unsigned_number);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (node.kind != Kind::kArray) return invalid_type(node, expected_text<T>());
    T items(node.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (Status read = read_field(node.items[i], items[i]); !read.ok()) return read;
    }
    out = std::move(items);
    return {};
  } else {
    static_assert(IsTextMap<T>::value, "no JSON reading for this field type");
    if (node.kind != Kind::kObject) return invalid_type(node, expected_text<T>());
    T entries;
    for (const JsonNode::Member& member : node.members) {
      if (Status read = read_field(member.value, entries[member.name]); !read.ok()) return read;
    }
    out = std::move(entries);
    return {};
  }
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
  Result<JsonNode> node = parse_json_node(text);
  if (!node.ok()) return Error{node.error()};
  R record{};
  if (Status read = json_record_detail::read_field(node.value(), record); !read.ok()) {
    return Error{read.error()};
  }
  return record;
}

// Reads a record from an already parsed value (a page or agent argument).
template <JsonRecord R>
Result<R> read_record_value(const Json& value) {
  R record{};
  if (Status read = json_record_detail::read_field(json_node_from(value), record); !read.ok()) {
    return Error{read.error()};
  }
  return record;
}

// Reads a list of records from an already parsed value ("invalid type: ..., expected a sequence"
// when it is no array).
template <JsonRecord R>
Result<std::vector<R>> read_record_list_value(const Json& value) {
  std::vector<R> records;
  if (Status read = json_record_detail::read_field(json_node_from(value), records); !read.ok()) {
    return Error{read.error()};
  }
  return records;
}

}  // namespace mivra
