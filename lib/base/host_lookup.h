#pragma once
// Name lookups through the system resolver, behind a function type so callers can be handed
// another resolver (tests answer with their own addresses, never asking outside DNS).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "base/result.h"

namespace mivra {

// Resolves a host name for `port`: the addresses in lookup order, or the resolver's error text.
using HostLookup =
    std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;

// getaddrinfo on the calling thread, TCP addresses of both families; the error is the resolver's
// own text.
Result<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port);

}  // namespace mivra
