#include "mcp/service/runtime.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "routing/policy_rules_reader.h"

namespace mivra {
namespace {

// The record of a file, or nothing when it is missing, unreadable or does not read as the record.
// A file that is there but does not read is first kept beside itself, so the default that will
// replace it never destroys the user's agents or rules for good.
template <class Record>
std::optional<Record> load_record_file(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return std::nullopt;
  Result<Record> record = read_record_text<Record>(text.value());
  if (record.ok()) return std::move(record).value();
  keep_corrupt_copy(path, text.value());
  return std::nullopt;
}

RoutingSnapshot initial_snapshot(const RoutingPolicyState& policy, std::uint64_t now) {
  RoutingSnapshot snapshot;
  snapshot.snapshot_id = kInitialSnapshotId;
  snapshot.policy_version = policy.policy_version;
  snapshot.smart_split = policy.smart_split;
  snapshot.custom_rules = policy.custom_rules;
  snapshot.created_at = now;
  snapshot.created_by = kInitialSnapshotAuthor;
  snapshot.reason = kInitialSnapshotReason;
  return snapshot;
}

// Whether the text, ASCII letters compared without case, holds `word` (lower case).
bool contains_word(const std::u32string& text, std::u32string_view word) {
  std::u32string folded = text;
  for (char32_t& c : folded) {
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  }
  return folded.find(word) != std::u32string::npos;
}

// Masks every agent token: the 74 characters from its prefix on (fewer at the end of the text).
void mask_agent_tokens(std::u32string& text) {
  static constexpr std::u32string_view kPrefix = U"mivra_mcp_";
  static constexpr std::u32string_view kMask = U"mivra_mcp_[REDACTED]";
  constexpr std::size_t kTokenChars = 74;
  for (std::size_t at = text.find(kPrefix); at != std::u32string::npos;
       at = text.find(kPrefix, at + kMask.size())) {
    if (std::u32string_view(text).substr(at).starts_with(kMask)) continue;
    text.replace(at, std::min(kTokenChars, text.size() - at), kMask);
  }
}

// Where a URL, or the text around it, ends: white space, a control character, a quote or an
// angle bracket.
bool ends_url(char32_t c) {
  return is_white_space(c) || c < 0x20 || c == 0x7F || c == U'"' || c == U'\'' || c == U'`' ||
         c == U'<' || c == U'>';
}

bool is_scheme_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'+' || c == U'-' || c == U'.';
}

// Removes the query of every URL ("scheme://..."): a subscription's or an API's credentials ride
// there. The query ends at its fragment, where the URL ends, or at the first character outside
// ASCII, where the summary's own words begin again (a real URL carries them percent-encoded).
void remove_url_queries(std::u32string& text) {
  for (std::size_t at = text.find(U"://"); at != std::u32string::npos;
       at = text.find(U"://", at + 1)) {
    if (at == 0 || !is_scheme_char(text[at - 1])) continue;
    std::size_t query = at + 3;
    while (query < text.size() && !ends_url(text[query]) && text[query] != U'?' &&
           text[query] != U'#') {
      ++query;
    }
    if (query == text.size() || text[query] != U'?') continue;
    std::size_t end = query + 1;
    while (end < text.size() && !ends_url(text[end]) && text[end] != U'#' && text[end] < 0x80)
      ++end;
    text.erase(query, end - query);
  }
}

// Masks the first JWT-like text: from "eyJ" up to white space, a quote or the end.
void mask_jwt(std::u32string& text) {
  const std::size_t at = text.find(U"eyJ");
  if (at == std::u32string::npos) return;
  std::size_t end = at;
  const auto ends_it = [](char32_t c) { return is_white_space(c) || c == U'"' || c == U'\''; };
  while (end < text.size() && !ends_it(text[end])) ++end;
  text.replace(at, end - at, U"[JWT_REDACTED]");
}

}  // namespace

std::string redact_sensitive_text(std::string_view text) {
  static constexpr std::array<std::u32string_view, 5> kWords = {
      U"private_key", U"password", U"uuid", U"token", U"authorization"};
  std::u32string masked = utf32_lossy(text);
  mask_agent_tokens(masked);
  remove_url_queries(masked);
  for (const std::u32string_view word : kWords) {
    if (contains_word(masked, word)) mask_jwt(masked);
  }
  if (masked.size() > kAuditSummaryMaxChars) masked.resize(kAuditSummaryMaxChars);
  return to_utf8(masked);
}

bool add_audit_entry(McpSettings& settings, std::string_view actor, std::string_view tool,
                     std::string_view status, std::string_view summary,
                     std::optional<std::uint64_t> policy_version) {
  const std::uint64_t now = now_secs();
  AuditLogEntry entry;
  entry.id = "audit_" + std::to_string(now) + "_" + std::to_string(settings.audit_log.size() + 1);
  entry.timestamp = now;
  entry.actor = actor;
  entry.tool = tool;
  entry.status = status;
  entry.summary = redact_sensitive_text(summary);
  entry.policy_version = policy_version;
  const bool state_change = records_state_change(entry);
  auto& log = settings.audit_log;
  log.insert(log.begin(), std::move(entry));
  // A log read from an older file may hold more of this kind: the oldest go.
  std::size_t kept = 0;
  std::erase_if(log, [&](const AuditLogEntry& old) {
    return records_state_change(old) == state_change && ++kept > kAuditLogCapacity;
  });
  return state_change;
}

bool records_state_change(const AuditLogEntry& entry) {
  static constexpr std::array<std::string_view, 12> kChangingTools = {
      "connect_vpn",          "disconnect_vpn",
      "apply_routing_rules",  "rollback_routing_rules",
      "apply_custom_routing", "rollback_custom_routing",
      "remove_custom_rule",   "set_mcp_enabled",
      "create_mcp_agent",     "update_mcp_agent",
      "revoke_mcp_agent",     "resolve_confirmation"};
  return entry.status != "error" && entry.status != "pending_confirmation" &&
         std::find(kChangingTools.begin(), kChangingTools.end(), entry.tool) !=
             kChangingTools.end();
}

McpRuntime::McpRuntime(fs::path dir, McpSettings loaded_settings, RoutingPolicyState loaded_policy)
    : data_dir(std::move(dir)),
      settings(std::move(loaded_settings)),
      policy(std::move(loaded_policy)) {}

std::shared_ptr<McpRuntime> McpRuntime::create(const fs::path& data_dir) {
  (void)make_private_dir(data_dir);
  McpSettings settings =
      load_record_file<McpSettings>(data_dir / kMcpSettingsFileName).value_or(McpSettings{});

  const std::uint64_t now = now_secs();
  const fs::path policy_path = data_dir / kPolicyFileName;
  RoutingPolicyState policy =
      load_record_file<RoutingPolicyState>(policy_path).value_or(RoutingPolicyState::defaults(now));
  if (policy.policy_version == 0) policy.policy_version = 1;
  if (policy.snapshots.empty()) {
    policy.snapshots.push_back(initial_snapshot(policy, now));
    (void)write_policy_state_file(policy_path, policy);
  }
  return std::shared_ptr<McpRuntime>(
      new McpRuntime(data_dir, std::move(settings), std::move(policy)));
}

Status McpRuntime::save_settings(const McpSettings& record, Durability durability) const {
  return write_private_file_atomic(data_dir / kMcpSettingsFileName, to_file_text(record),
                                   durability);
}

Status McpRuntime::save_policy(const RoutingPolicyState& record) const {
  return write_policy_state_file(data_dir / kPolicyFileName, record);
}

McpRuntime::JointSave McpRuntime::save_settings_and_policy(
    const McpSettings& settings_record, const RoutingPolicyState& policy_record) const {
  const fs::path settings_file = data_dir / kMcpSettingsFileName;
  const fs::path policy_file = data_dir / kPolicyFileName;
  const fs::path settings_temp = temp_sibling_path(settings_file, TempSibling::kReplaceExtension);
  const fs::path policy_temp = temp_sibling_path(policy_file, TempSibling::kReplaceExtension);
  if (Status staged = stage_file(settings_temp, to_file_text(settings_record), 0600); !staged.ok())
    return {staged, false};
  if (Status staged = stage_file(policy_temp, to_file_text(policy_record), 0600); !staged.ok()) {
    remove_file_quietly(settings_temp);
    return {staged, false};
  }
  if (Status installed = install_staged_file(policy_temp, policy_file); !installed.ok()) {
    remove_file_quietly(settings_temp);
    return {installed, false};
  }
  keep_written_rules(policy_file, policy_record.custom_rules);
  return {install_staged_file(settings_temp, settings_file), true};
}

void McpRuntime::append_audit(std::string_view actor, std::string_view tool,
                              std::string_view status, std::string_view summary,
                              std::optional<std::uint64_t> policy_version) {
  settings.with([&](McpSettings& current) {
    const bool state_change =
        add_audit_entry(current, actor, tool, status, summary, policy_version);
    if (state_change && save_settings(current).ok()) return;
    record_waits_for_save_ = record_waits_for_save_ || state_change;
    save_settings_later();
  });
}

void McpRuntime::save_waiting_settings() { save_waiting(RefusalPace::kKept); }

void McpRuntime::save_all_waiting_settings() { save_waiting(RefusalPace::kIgnored); }

void McpRuntime::save_waiting(RefusalPace pace) {
  settings.with([&](const McpSettings& current) {
    if (!settings_wait_for_save_) return;
    const auto now = std::chrono::steady_clock::now();
    if (pace == RefusalPace::kKept && !more_than_refusals_wait_ && !record_waits_for_save_ &&
        now - last_waiting_save_ < kRefusalSaveInterval)
      return;
    const Durability durability =
        record_waits_for_save_ ? Durability::kSynced : Durability::kUnsynced;
    if (!save_settings(current, durability).ok()) return;
    settings_wait_for_save_ = false;
    more_than_refusals_wait_ = false;
    record_waits_for_save_ = false;
    last_waiting_save_ = now;
  });
}

bool McpRuntime::append_refusal_audit(std::string_view actor, std::string_view tool,
                                      std::string_view message, std::chrono::seconds window) {
  static constexpr std::string_view kRejected = "rejected";
  const std::string key = std::string(actor) + '\n' + std::string(tool) + '\n' +
                          std::string(message.substr(0, message.find(':')));
  return settings.with([&](McpSettings& current) {
    const std::uint64_t now = now_secs();
    const auto run = refusal_bursts_.find(key);
    if (run != refusal_bursts_.end() &&
        run->second.last_seen + static_cast<std::uint64_t>(window.count()) >= now) {
      RefusalBurst& burst = run->second;
      const auto entry = std::find_if(
          current.audit_log.begin(), current.audit_log.end(), [&](const AuditLogEntry& e) {
            return e.id == burst.entry_id && e.timestamp == burst.entry_timestamp &&
                   e.actor == actor && e.tool == tool && e.status == kRejected;
          });
      if (entry != current.audit_log.end()) {
        burst.count += 1;
        burst.last_seen = now;
        const std::string repeats = "（共 " + std::to_string(burst.count) + " 次）";
        entry->summary = cut_scalars(redact_sensitive_text(message),
                                     kAuditSummaryMaxChars - scalar_count(repeats)) +
                         repeats;
        settings_wait_for_save_ = true;
        return false;
      }
    }
    add_audit_entry(current, actor, tool, kRejected, message, std::nullopt);
    settings_wait_for_save_ = true;
    const AuditLogEntry& written = current.audit_log.front();
    refusal_bursts_[key] = {written.id, written.timestamp, 1, now};
    return true;
  });
}

}  // namespace mivra
