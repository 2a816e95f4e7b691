#include "routing/policy_records.h"

#include <cstdio>

#include <unicode/uchar.h>

#include "base/files.h"
#include "base/text.h"
#include "routing/policy_rules_reader.h"

namespace mivra {
namespace {

// Printable here: neither a control, format, private-use, surrogate or unassigned character nor
// a separator other than the plain blank, so the text stays on one line with no invisible or
// look-alike spaces.
bool printable(UChar32 c) {
  return c == U' ' || (U_GET_GC_MASK(c) & (U_GC_C_MASK | U_GC_Z_MASK)) == 0;
}

// A text between double quotes. Backslash, quote, NUL, tab, CR and LF get their short escapes;
// other characters that are not printable, and combining (grapheme-extending) characters that
// would otherwise join the quote or the character before, become "\u{hex}".
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char32_t c : utf32_lossy(text)) {
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    const auto code = static_cast<UChar32>(c);
    if (printable(code) && !u_hasBinaryProperty(code, UCHAR_GRAPHEME_EXTEND)) {
      append_utf8(out, c);
      continue;
    }
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
    out += escaped;
  }
  out.push_back('"');
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *text);
  out += ")";
}

}  // namespace

RoutingPolicyState RoutingPolicyState::defaults(std::uint64_t now) {
  RoutingPolicyState policy;
  policy.policy_version = 1;
  policy.updated_at = now;
  policy.smart_split = true;
  return policy;
}

std::string debug_text(const CustomRouteRule& rule) {
  std::string out = "CustomRouteRule { ";
  const auto text = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ");
    append_quoted(out, value);
    out += ", ";
  };
  const auto optional_text = [&out](std::string_view name,
                                    const std::optional<std::string>& value) {
    out.append(name).append(": ");
    append_optional(out, value);
    out += ", ";
  };
  text("id", rule.id);
  text("rule_type", rule.rule_type);
  text("value", rule.value);
  text("outbound", rule.outbound);
  optional_text("source_preset", rule.source_preset);
  optional_text("note", rule.note);
  text("created_by", rule.created_by);
  out += "created_at: " + std::to_string(rule.created_at) + " }";
  return out;
}

std::string debug_text(const std::vector<CustomRouteRule>& rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(rules[i]);
  }
  return out + "]";
}

Result<RoutingPolicyState> read_policy_state_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return Error{text.error()};
  return read_record_text<RoutingPolicyState>(text.value());
}

Result<std::vector<CustomRouteRule>> read_policy_rules_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return Error{text.error()};
  return read_record_member_text(text.value(), &RoutingPolicyState::custom_rules);
}

Status write_policy_state_file(const std::filesystem::path& path,
                               const RoutingPolicyState& policy) {
  Status written = write_private_file_atomic(path, to_file_text(policy));
  if (written.ok()) keep_written_rules(path, policy.custom_rules);
  return written;
}

}  // namespace mivra
