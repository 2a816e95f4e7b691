#include "base/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace mivra {

Result<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); failed != 0) {
    return Error{std::string(::gai_strerror(failed))};
  }
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &in->sin_addr, octets.size());
      addresses.push_back(IpAddress::v4(octets));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &in6->sin6_addr, octets.size());
      addresses.push_back(IpAddress::v6(octets));
    }
  }
  ::freeaddrinfo(list);
  return addresses;
}

namespace {

constexpr std::chrono::milliseconds kGiveUpPoll{10};

// Where the lookup's thread leaves its answer; shared, so a waiter that leaves first takes nothing
// of the thread's with it.
struct LookupSlot {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Result<std::vector<IpAddress>>> answer;
};

}  // namespace

std::optional<Result<std::vector<IpAddress>>> lookup_within(const HostLookup& lookup,
                                                            const std::string& host,
                                                            std::uint16_t port,
                                                            std::chrono::milliseconds limit,
                                                            const std::function<bool()>& given_up) {
  auto slot = std::make_shared<LookupSlot>();
  try {
    std::thread([slot, lookup, host, port] {
      Result<std::vector<IpAddress>> answer = lookup(host, port);
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(answer);
      slot->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the lookup runs here, unbounded, rather than not at all.
    return lookup(host, port);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(slot->mutex);
  while (!slot->answer) {
    if (given_up()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Result<std::vector<IpAddress>>(Error{std::string(kLookupTimedOut)});
    slot->answered.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(kGiveUpPoll, deadline - now));
  }
  return std::move(slot->answer);
}

}  // namespace mivra
