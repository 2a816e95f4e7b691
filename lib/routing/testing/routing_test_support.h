#pragma once
// Tests' custom rules: a stored rule of one type, value and outbound, as an apply leaves it.

#include <string>
#include <utility>

#include "routing/policy_records.h"

namespace mivra::routing_test {

inline CustomRouteRule custom_rule(std::string type, std::string value, std::string outbound) {
  CustomRouteRule rule;
  rule.id = "rule_" + value;
  rule.rule_type = std::move(type);
  rule.value = std::move(value);
  rule.outbound = std::move(outbound);
  rule.created_by = "Agent";
  rule.created_at = 1760000000;
  return rule;
}

}  // namespace mivra::routing_test
