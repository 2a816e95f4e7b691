#pragma once
// A network of its own for tests that run the real core: the calling process (before it starts
// any thread) moves into a new network namespace whose loopback interface is up and also carries
// the given test addresses, public-looking IPv4 addresses that stand for remote hosts. Whatever
// the core sends to the outside world ends there; the host's interfaces and routes are untouched.

#include <string>
#include <vector>

#include "base/result.h"

namespace mivra::testing {

// An error text when the namespace cannot be made (no privilege, no namespace support).
Status enter_private_network(const std::vector<std::string>& test_addresses);

// The curl command-line client, run in the current network; answers its output or an error text.
Result<std::string> curl(const std::vector<std::string>& args);

}  // namespace mivra::testing
