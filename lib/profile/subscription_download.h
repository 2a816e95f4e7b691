#pragma once
// Downloading a subscription from a URL the user pasted. Every URL, redirect targets included,
// passes a host guard that refuses local names and resolves the host; each request is then pinned
// to exactly the addresses the guard approved, so the name cannot be re-resolved to a private
// address between the check and the connection. Everything here blocks the calling (worker)
// thread: name lookups included.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_lookup.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "profile/public_host.h"

namespace mivra {

inline constexpr std::string_view kSubscriptionUserAgent = "MIVRA/1.0 subscription-import";
inline constexpr std::size_t kMaxSubscriptionBytes = 3'145'728;
inline constexpr std::size_t kMaxSubscriptionUrlBytes = 2048;
// The first request plus this many redirects.
inline constexpr int kMaxSubscriptionRequests = 4;

// Resolves a host name for `port`: the addresses in lookup order, or nothing when the lookup
// failed.
using HostResolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host,
                                                                         std::uint16_t port)>;

// getaddrinfo on the calling thread, TCP addresses of both families.
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);
// A lookup as a resolver of the host guard.
HostResolver resolver_of(HostLookup lookup);

// How a download reaches the network. The defaults are what the program uses; tests inject a
// resolver and curl connect-to entries to reach a loopback server while the guard and the pinning
// run unchanged.
struct SubscriptionFetchOptions {
  HostResolver resolver = system_resolve;
  std::vector<std::string> connect_to;  // curl "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
};

// A URL that passed the host guard.
struct GuardedUrl {
  Url url;
  std::string href;  // the normalised (serialised) form
  std::string host;  // lower case, without the brackets of an IPv6 literal
  bool host_is_ip = false;
  std::vector<SocketAddress> addresses;  // never empty; all public
};

// Text of an address as curl takes it in a resolve entry ("1.2.3.4", "[2001:db8::1]").
std::string curl_address_text(const IpAddress& address);

// The guard: an "http"/"https" URL without user information, at most 2048 bytes normalised, whose
// host is not a local name and whose every resolved address is public. The answered addresses
// are the only ones a caller may connect to for that host.
Result<GuardedUrl> check_subscription_host(std::string_view text,
                                           const SubscriptionFetchOptions& options = {});

struct SubscriptionTraffic {
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t total_bytes = 0;

  Json to_json() const;  // `downloadBytes`, `totalBytes`, `uploadBytes`
};

struct SubscriptionUserinfo {
  std::optional<SubscriptionTraffic> traffic;  // only when upload, download and total all parsed
  std::optional<std::uint64_t> expire_at;      // UNIX seconds; never 0
};

// Reads a "subscription-userinfo" header value ("upload=1; download=2; total=3; expire=4").
// Never fails: unreadable parts yield nothing.
SubscriptionUserinfo parse_subscription_userinfo(std::string_view value);

struct FetchedSubscription {
  std::string content;  // BOMs and surrounding white space removed; may be empty
  SubscriptionUserinfo userinfo;
  std::string url;  // normalised URL that finally answered

  Json to_json() const;  // `content`, `expireAt`, `traffic`, `url`
};

// A GET of a guarded URL with no proxy and no redirects, a host name pinned to the guarded
// addresses. The caller sets the time limit.
HttpRequest pinned_request(const GuardedUrl& guarded, const SubscriptionFetchOptions& options = {});

// The single GET request for a guarded URL: no redirects followed, no proxy, 20 s in all, the
// body capped, and a host name pinned to the guarded addresses.
HttpRequest subscription_request(const GuardedUrl& guarded,
                                 const SubscriptionFetchOptions& options = {});

// Downloads a subscription, following at most three redirects, each one guarded again.
Result<FetchedSubscription> download_subscription(std::string_view url,
                                                  const SubscriptionFetchOptions& options = {});

// Body of the page command `fetch_subscription`: the `FetchedSubscription` object or the download's
// error text.
Result<Json> fetch_subscription(std::string_view url, const SubscriptionFetchOptions& options = {});

}  // namespace mivra
