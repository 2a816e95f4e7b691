#pragma once
// Resolvers for tests that send no DNS query. Node servers in tests are test names that the
// sing-box stand-in maps to loopback itself; the program still looks them up before a start and
// refuses any that lead to a non-public address, so the tests answer for them here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/host_lookup.h"

namespace mivra::testing {

// A public-looking test address: what every node name resolves to unless a test says otherwise.
inline constexpr char kPublicTestAddress[] = "11.222.0.1";

// Answers each name in `answers` with its addresses, and every other name with
// kPublicTestAddress.
inline HostLookup scripted_lookup(std::map<std::string, std::vector<std::string>> answers = {}) {
  return [answers = std::move(answers)](const std::string& host,
                                        std::uint16_t) -> Result<std::vector<IpAddress>> {
    const auto found = answers.find(host);
    const std::vector<std::string> texts =
        found == answers.end() ? std::vector<std::string>{kPublicTestAddress} : found->second;
    std::vector<IpAddress> addresses;
    for (const std::string& text : texts) {
      if (auto address = parse_ip_address(text)) addresses.push_back(*address);
    }
    return addresses;
  };
}

}  // namespace mivra::testing
