#pragma once
// The agent service's one runtime per process: the in-memory settings and routing policy (which
// are authoritative: the files are read once, at creation, and written after every change), the
// audit log, the apply lock, the diagnose rate record and the running server's stop signal and
// port. Reached through `HostEnv::runtime`.
//
// Locks: `apply_lock` first, then the connection's operation lock, then the short field locks
// (`settings` before `policy` where both are held), never the other way round. A file is written
// while the lock of its record is held, so two writers of one file are serialised and the file
// always holds a whole record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/guarded.h"
#include "mcp/service/records.h"
#include "mcp/service/stop_signal.h"
#include "routing/guarded_policy.h"
#include "routing/policy_records.h"
#include "routing/tunnel_mode_kind.h"

namespace mivra {

// The audit log keeps apart the entries that record a state change (see
// `records_state_change`) and the others (reads, previews, requests, errors, refusals): it holds
// the newest 100 of each, in one list newest first, so a flood of refusals or failing calls never
// pushes out a connect, an apply or an agent change.
inline constexpr std::size_t kAuditLogCapacity = 100;
inline constexpr std::size_t kAuditSummaryMaxChars = 480;
// The baseline snapshot a policy without snapshots gets at start-up.
inline constexpr std::string_view kInitialSnapshotId = "snap_initial";
inline constexpr std::string_view kInitialSnapshotAuthor = "system";
inline constexpr std::string_view kInitialSnapshotReason = "初始安全基线配置";
inline constexpr std::chrono::milliseconds kRefusalSaveInterval{1000};

// The connection a routing restart stopped and could not start again, kept for the rollback that
// follows it, with the connect generation the restart registered: a connect or a disconnect since
// has moved it on, and then the tunnel is not brought back.
struct InterruptedTunnel {
  Json node;
  std::string node_key;
  TunnelMode mode = TunnelMode::kProxy;
  std::uint64_t generation = 0;
  bool smart_split = false;  // the flag it ran with
};

class McpRuntime {
 public:
  using DiagnoseCalls = std::map<std::string, std::vector<std::chrono::steady_clock::time_point>>;

  // Loads both files of `data_dir` (created private when missing). A settings file that is
  // missing or does not read gives the defaults and is left alone until the next save; a policy
  // file likewise gives the default policy. A policy without snapshots gets the baseline snapshot
  // and is written at once. Never fails: every file error ends in a default.
  static std::shared_ptr<McpRuntime> create(const std::filesystem::path& data_dir);

  McpRuntime(const McpRuntime&) = delete;
  McpRuntime& operator=(const McpRuntime&) = delete;

  // Writes "mcp-config.json" / "custom-routing.json" atomically (mode 0600). Callers pass the
  // record they hold locked and keep the lock while it is written. The error is the plain OS text.
  // A change the user would not miss after a power cut (an agent's last-seen time, a refusal's
  // repeat count) is written unsynced, so frequent requests do not wait on the disk.
  Status save_settings(const McpSettings& settings,
                       Durability durability = Durability::kSynced) const;
  Status save_policy(const RoutingPolicyState& policy) const;

  // Makes `change` (answering a Status or a Result) on a copy of the settings, or of the policy,
  // under its lock, saves the copy while the lock is held and only then puts it in place. A
  // refusal of `change` or a failed save (answering its error text) leaves the record in memory
  // and on disk as it was.
  template <class Change>
  auto change_settings(Change&& change) {
    return settings.with([&](McpSettings& current) {
      return committed_after_save(current, std::forward<Change>(change),
                                  [&](const McpSettings& draft) { return save_settings(draft); });
    });
  }
  template <class Change>
  auto change_policy(Change&& change) {
    return policy.with([&](RoutingPolicyState& current) {
      return committed_after_save(
          current, std::forward<Change>(change),
          [&](const RoutingPolicyState& draft) { return save_policy(draft); });
    });
  }

  // Makes `change(settings, policy)` on copies of both records under both locks and puts them in
  // place only after both files are written: for a change that must not land in one file without
  // the other (a plan and the user's request to apply it, a plan and the user's answer). Both
  // files are staged before either is renamed over its old one, so a refusal of `change`, a full
  // disk or any failed write leaves both, in memory and on disk, as they were. The policy is
  // renamed first: should the settings' rename then fail, only the policy is taken in memory,
  // the way it now stands on disk.
  template <class Change>
  auto change_settings_and_policy(Change&& change) {
    return settings.with([&](McpSettings& current_settings) {
      return policy.with([&](RoutingPolicyState& current_policy) {
        McpSettings settings_draft = current_settings;
        RoutingPolicyState policy_draft = current_policy;
        auto changed = std::forward<Change>(change)(settings_draft, policy_draft);
        using Changed = decltype(changed);
        if (!changed.ok()) return changed;
        const JointSave saved = save_settings_and_policy(settings_draft, policy_draft);
        if (saved.policy_in_place) current_policy = std::move(policy_draft);
        if (!saved.status.ok()) return Changed{Error{saved.status.error()}};
        current_settings = std::move(settings_draft);
        return changed;
      });
    });
  }

  // Adds an entry at the front of the audit log (dropping the oldest of its kind beyond 100), for
  // a call that changed nothing or whose change lies outside the settings file (a tunnel, the
  // routing policy) and is made already. A change of the settings file records its entry in the
  // same save instead (`add_audit_entry` on the copy `change_settings` hands out), so the one
  // never reaches the disk without the other.
  // An entry that records a state change is saved at once. The change it records has happened, so
  // a failed save does not take the entry back: it stays in the log the user sees and waits,
  // synced, for `save_waiting_settings` or the next save. Any other entry waits likewise,
  // unsynced, so a batch of calls writes the file once and a read never fails for its audit line.
  // Takes the settings lock itself: never call it holding that.
  void append_audit(std::string_view actor, std::string_view tool, std::string_view status,
                    std::string_view summary, std::optional<std::uint64_t> policy_version);

  // For a change of the settings that records no state change (an agent's last-seen time, an
  // audit entry of a read or a refusal): called holding the settings lock, it leaves the save to
  // `save_waiting_settings`.
  void save_settings_later() {
    settings_wait_for_save_ = true;
    more_than_refusals_wait_ = true;
  }
  // Writes the settings when changes wait to be saved (synced when an audit entry of a state
  // change is among them); after a failure they keep waiting. The transport calls it once per
  // request, before it answers. When only refusals wait (requests without a token, with a bad
  // Host...), they are written at most once per `kRefusalSaveInterval`, so a loop of refused
  // requests, which anyone on the machine can start, does not keep the disk busy; the count
  // reaches the file with the next write.
  void save_waiting_settings();
  // The same without the wait between writes of refusals alone: at exit, nothing is left unsaved.
  void save_all_waiting_settings();

  // The audit entry of a refused request. A refusal with the same actor, tool and code (the text
  // before the first ":") as one within the last `window` adds to that run's entry instead, while
  // the entry is still in the log: its summary becomes the latest message followed by
  // "（共 N 次）". A flood of refusals, however long, thus leaves one entry per actor and code and
  // cannot push real entries out of the log. Answers whether a new entry was written.
  bool append_refusal_audit(std::string_view actor, std::string_view tool, std::string_view message,
                            std::chrono::seconds window);

  const std::filesystem::path data_dir;
  Guarded<McpSettings> settings;
  GuardedPolicy policy;
  OperationLock apply_lock;  // serialises applies, rollbacks and rule removals
  Guarded<DiagnoseCalls> diagnose_calls;
  Guarded<std::shared_ptr<StopSignal>> server_stop;              // set with `server_port`
  Guarded<std::optional<std::uint16_t>> server_port;             // present exactly while listening
  Guarded<std::optional<InterruptedTunnel>> interrupted_tunnel;  // see `apply_and_verify_policy`
  // The connect generation each disconnect request of this run was made in, by request id: a
  // tunnel started since is not the one the user was asked about (see `host_actions.h`).
  Guarded<std::map<std::string, std::uint64_t>> disconnect_request_generations;

 private:
  // The entry of the latest run of refusals of one actor, tool and code.
  struct RefusalBurst {
    std::string entry_id;
    std::uint64_t entry_timestamp = 0;
    std::uint64_t count = 0;      // refusals the entry stands for
    std::uint64_t last_seen = 0;  // when the latest of them came
  };

  // What a joint save of both files did: its outcome, and whether the policy file was replaced
  // (it is, before the settings file, once both are staged).
  struct JointSave {
    Status status;
    bool policy_in_place = false;
  };
  JointSave save_settings_and_policy(const McpSettings& settings_record,
                                     const RoutingPolicyState& policy_record) const;

  template <class Record, class Change, class Save>
  static auto committed_after_save(Record& current, Change&& change, Save&& save) {
    Record draft = current;
    auto changed = std::forward<Change>(change)(draft);
    using Changed = decltype(changed);
    if (!changed.ok()) return changed;
    if (Status saved = save(draft); !saved.ok()) return Changed{Error{saved.error()}};
    current = std::move(draft);
    return changed;
  }

  McpRuntime(std::filesystem::path dir, McpSettings loaded_settings,
             RoutingPolicyState loaded_policy);

  // All guarded by the `settings` lock.
  std::map<std::string, RefusalBurst> refusal_bursts_;
  bool settings_wait_for_save_ = false;
  // Something besides refusals waits to be saved.
  bool more_than_refusals_wait_ = false;
  std::chrono::steady_clock::time_point last_waiting_save_{};
  // Whether refusals alone wait for `save_waiting_settings` until `kRefusalSaveInterval` has
  // passed since the last write.
  enum class RefusalPace { kKept, kIgnored };
  void save_waiting(RefusalPace pace);
  // An audit entry of a state change waits among the unsaved changes.
  bool record_waits_for_save_ = false;
};

// Adds an entry at the front of `settings`' audit log, dropping the oldest of its kind beyond
// `kAuditLogCapacity`. Answers whether the entry records a state change.
bool add_audit_entry(McpSettings& settings, std::string_view actor, std::string_view tool,
                     std::string_view status, std::string_view summary,
                     std::optional<std::uint64_t> policy_version);

// Whether an audit entry records a change the user made or allowed: a connect or disconnect, a
// routing apply, rollback or rule removal, the service switch, an agent's creation, update or
// revocation, a decision on a request. Reads, previews, requests for the user's decision, errors
// and refusals do not.
bool records_state_change(const AuditLogEntry& entry);

// An audit summary as stored: every agent token is masked ("mivra_mcp_[REDACTED]") and every
// URL loses its query; when the text names one of "private_key", "password", "uuid", "token" or
// "authorization" (any ASCII case), each such word masks one further JWT-like text
// ("[JWT_REDACTED]"); then the text is cut to its first 480 characters.
std::string redact_sensitive_text(std::string_view text);

}  // namespace mivra
