#pragma once
// What the fuzz targets demand of every host the program lets through as a server: read the way a
// resolver or a browser would read it, it names no local machine and no private address.

#include <arpa/inet.h>

#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"
#include "profile/public_host.h"

namespace mivra::fuzz {

inline bool is_local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

// The address of a URL's IP host, else nothing.
inline std::optional<IpAddress> url_address(const Url& url) {
  if (url.host_kind == UrlHostKind::kDomain) return std::nullopt;
  return parse_ip_address(strip_brackets(url.host));
}

// Whether the host, as the C library's resolver and the URL standard read numbers and names,
// leads only to a public address and is not a local name.
inline bool host_leads_to_public(std::string_view server) {
  const std::string host = ascii_lower(strip_brackets(trim_white_space(server)));
  if (is_local_name(host)) return false;
  in_addr resolver_reading{};
  if (inet_aton(host.c_str(), &resolver_reading) == 1) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&resolver_reading.s_addr);
    if (!is_public(IpAddress::v4({octets[0], octets[1], octets[2], octets[3]}))) return false;
  }
  const bool v6 = host.find(':') != std::string::npos;
  const UrlParse url = parse_url("http://" + (v6 ? "[" + host + "]" : host) + "/");
  if (!url.url) return true;
  if (is_local_name(url.url->host)) return false;
  const std::optional<IpAddress> address = url_address(*url.url);
  return !address || is_public(*address);
}

}  // namespace mivra::fuzz
