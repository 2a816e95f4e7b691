#pragma once
// The routing policy the program holds, behind its own lock, with its custom rules compiled for
// route evaluation. They are compiled on the first evaluation after a change and kept until the
// next one, so evaluating a target costs lookups, not a compilation of every rule.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "routing/policy_records.h"
#include "routing/route_evaluation.h"

namespace mivra {

class GuardedPolicy {
 public:
  GuardedPolicy() = default;
  explicit GuardedPolicy(RoutingPolicyState value) : value_(std::move(value)) {}
  GuardedPolicy(const GuardedPolicy&) = delete;
  GuardedPolicy& operator=(const GuardedPolicy&) = delete;

  // Runs `fn` on the policy under the lock and answers its result. A function that takes it as
  // `const RoutingPolicyState&` only reads it; any other may change it, which lets the compiled
  // rules go.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_invocable_v<Fn, const RoutingPolicyState&>) {
      return std::forward<Fn>(fn)(std::as_const(value_));
    } else {
      compiled_rules_.reset();
      return std::forward<Fn>(fn)(value_);
    }
  }

  // Runs `fn(policy, routes)` under the lock, with the routes compiled from that policy's rules.
  template <class Fn>
  decltype(auto) with_routes(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (!compiled_rules_)
      compiled_rules_ = std::make_shared<const CompiledRoutes>(value_.custom_rules);
    return std::forward<Fn>(fn)(std::as_const(value_), *compiled_rules_);
  }

  RoutingPolicyState get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  RoutingPolicyState value_;
  std::shared_ptr<const CompiledRoutes> compiled_rules_;
};

}  // namespace mivra
