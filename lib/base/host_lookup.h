#pragma once
// Name lookups through the system resolver, behind a function type so callers can be handed
// another resolver (tests answer with their own addresses, never asking outside DNS).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The error of a lookup that did not answer within its limit.
inline constexpr std::string_view kLookupTimedOut = "解析超时，域名服务器没有及时回应";

// `lookup` on a thread of its own, waited for at most `limit` and given up as soon as
// `given_up()` answers true (asked every few milliseconds). Nothing when it was given up; the
// error `kLookupTimedOut` when the limit passed first. A resolver cannot be interrupted: a lookup
// left behind finishes on its own thread, which holds only its own copies, and its answer is
// dropped.
std::optional<Result<std::vector<IpAddress>>> lookup_within(const HostLookup& lookup,
                                                            const std::string& host,
                                                            std::uint16_t port,
                                                            std::chrono::milliseconds limit,
                                                            const std::function<bool()>& given_up);

}  // namespace mivra
