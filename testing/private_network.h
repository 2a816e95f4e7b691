#pragma once
// A network of its own for tests that run the real core: the calling process (before it starts
// any thread) moves into a new network namespace whose loopback interface is up and also carries
// the given test addresses, public-looking IPv4 addresses that stand for remote hosts. Whatever
// the core sends to the outside world ends there; the host's interfaces and routes are untouched.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace mivra::testing {

// Test host names and the test address each stands for.
using TestNames = std::map<std::string, std::string>;

// An error text when the namespace cannot be made (no privilege, no namespace support). With
// `test_names`, the process also gets a mount namespace of its own whose /etc/hosts maps them
// (besides localhost), so the core resolves them like names of the outside world; with
// `name_server`, its /etc/resolv.conf names that server (an address of the new network) alone.
Status enter_private_network(const std::vector<std::string>& test_addresses,
                             const TestNames& test_names = {},
                             const std::optional<std::string>& name_server = std::nullopt);

// The curl command-line client, run in the current network; answers its output or an error text.
Result<std::string> curl(const std::vector<std::string>& args);

}  // namespace mivra::testing
