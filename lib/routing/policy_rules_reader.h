#pragma once
// The custom rules in force, as every configuration build needs them. The policy file also
// carries snapshots and pending plans, which can make it many times larger than its rules, so
// the rules of the last file read or written are kept and served again while the file is the
// same one.

#include <filesystem>
#include <memory>
#include <vector>

#include "routing/policy_records.h"

namespace mivra {

// `customRules` of the policy file at `path`; empty when the file is missing, unreadable or not a
// valid policy. The file counts as unchanged while its device, inode, size and change times are;
// the policy is always replaced by an atomic rename, which gives it a new inode. Thread-safe.
std::shared_ptr<const std::vector<CustomRouteRule>> custom_rules_in_force(
    const std::filesystem::path& path);

// Keeps the rules of a policy just written to `path`, so the build that follows a change does not
// read the file back. The program's writers of one policy file are serialised, so the file found
// at `path` now is the one just written.
void keep_written_rules(const std::filesystem::path& path, std::vector<CustomRouteRule> rules);

}  // namespace mivra
