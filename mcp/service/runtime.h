#pragma once
// The agent service's one runtime per process: the in-memory settings and routing policy (which
// are authoritative: the files are read once, at creation, and written after every change), the
// audit log, the apply lock, the diagnose rate record and the running server's stop signal and
// port. Reached through `HostEnv::runtime`.
//
// Locks: `apply_lock` first, then the connection's operation lock, then the short field locks,
// never the other way round. A file is written while the lock of its record is held, so two
// writers of one file are serialised and the file always holds a whole record.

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
#include "routing/policy_records.h"

namespace mivra {

inline constexpr std::size_t kAuditLogCapacity = 100;
inline constexpr std::size_t kAuditSummaryMaxChars = 480;
// The baseline snapshot a policy without snapshots gets at start-up.
inline constexpr std::string_view kInitialSnapshotId = "snap_initial";
inline constexpr std::string_view kInitialSnapshotAuthor = "system";
inline constexpr std::string_view kInitialSnapshotReason = "初始安全基线配置";
// A records file that fails to read is kept under its name with this suffix before the program
// writes a default over it (an older copy is replaced).
inline constexpr std::string_view kCorruptCopySuffix = ".corrupt";

// The connection a routing restart stopped and could not start again, kept for the rollback that
// follows it, with the connect generation the restart registered: a connect or a disconnect since
// has moved it on, and then the tunnel is not brought back.
struct InterruptedTunnel {
  Json node;
  std::string node_key;
  std::string mode;
  std::uint64_t generation = 0;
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

  // Makes `change` (answering a Status or a Result) on the settings, or on the policy, under its
  // lock and saves the record while the lock is held. A refusal of `change` answers as it is, with
  // nothing saved; a failed save answers its error text and the change stays in memory.
  template <class Change>
  auto change_settings(Change&& change) {
    return settings.with([&](McpSettings& current) {
      return saved_after(std::forward<Change>(change)(current),
                         [&] { return save_settings(current); });
    });
  }
  template <class Change>
  auto change_policy(Change&& change) {
    return policy.with([&](RoutingPolicyState& current) {
      return saved_after(std::forward<Change>(change)(current),
                         [&] { return save_policy(current); });
    });
  }

  // Adds an entry at the front of the audit log (dropping the oldest beyond 100) and saves the
  // settings, ignoring a failed save. Takes the settings lock itself: never call it holding that.
  void append_audit(std::string_view actor, std::string_view tool, std::string_view status,
                    std::string_view summary, std::optional<std::uint64_t> policy_version);

  // The audit entry of a refused request. A refusal with the same actor, tool and code (the text
  // before the first ":") as one within the last `window` adds to that run's entry instead, while
  // the entry is still in the log: its summary becomes the latest message followed by
  // "（共 N 次）". A flood of refusals, however long, thus leaves one entry per actor and code and
  // cannot push real entries out of the log. Answers whether a new entry was written.
  bool append_refusal_audit(std::string_view actor, std::string_view tool,
                            std::string_view message, std::chrono::seconds window);

  const std::filesystem::path data_dir;
  Guarded<McpSettings> settings;
  Guarded<RoutingPolicyState> policy;
  OperationLock apply_lock;  // serialises applies, rollbacks and rule removals
  Guarded<DiagnoseCalls> diagnose_calls;
  Guarded<std::shared_ptr<StopSignal>> server_stop;  // set with `server_port`
  Guarded<std::optional<std::uint16_t>> server_port;  // present exactly while listening
  Guarded<std::optional<InterruptedTunnel>> interrupted_tunnel;  // see `apply_and_verify_policy`

 private:
  // The entry of the latest run of refusals of one actor, tool and code.
  struct RefusalBurst {
    std::string entry_id;
    std::uint64_t entry_timestamp = 0;
    std::uint64_t count = 0;      // refusals the entry stands for
    std::uint64_t last_seen = 0;  // when the latest of them came
  };

  template <class Changed, class Save>
  static Changed saved_after(Changed changed, Save&& save) {
    if (changed.ok()) {
      if (Status saved = save(); !saved.ok()) return Changed{Error{saved.error()}};
    }
    return changed;
  }

  McpRuntime(std::filesystem::path dir, McpSettings loaded_settings,
             RoutingPolicyState loaded_policy);
  void push_audit_entry(McpSettings& current, std::string_view actor, std::string_view tool,
                        std::string_view status, std::string_view summary,
                        std::optional<std::uint64_t> policy_version) const;

  std::map<std::string, RefusalBurst> refusal_bursts_;  // guarded by the `settings` lock
};

// An audit summary as stored: when the text names one of "private_key", "password", "uuid",
// "token" or "authorization" (any ASCII case), each such word masks one further agent token
// ("mivra_mcp_[REDACTED]") and one further JWT-like text ("[JWT_REDACTED]"); then the text is cut
// to its first 480 characters.
std::string redact_sensitive_text(std::string_view text);

}  // namespace mivra
