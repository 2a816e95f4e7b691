#pragma once
// A resolver for tests whose code must look no name up: every name is refused, so a path that
// would have asked the system resolver answers this error instead of sending a query.

#include <cstdint>
#include <string>
#include <vector>

#include "base/host_lookup.h"

namespace mivra::testing {

inline Result<std::vector<IpAddress>> refusing_lookup(const std::string& host, std::uint16_t) {
  return Error{"no name is looked up in this test: " + host};
}

}  // namespace mivra::testing
