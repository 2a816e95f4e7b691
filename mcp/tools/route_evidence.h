#pragma once
// The core's own word on how it routed a host: the newest line of "sing-box.log" that shows a
// connection to the host, read after a probe was sent through the tunnel. Used to verify a routing
// change and by the diagnosis.
//
// A route line is an "outbound/..." line holding "outbound connection to <host>:" (an IPv6 address
// in brackets); it names the outbound that carried the connection. A DNS line ("dns: exchanged
// <host> ...") only shows the name was looked up, so it counts only when no route line exists. The
// search reads only what the core wrote after a remembered offset, from the end and at most
// `kRouteEvidenceMaxBytes`, so its cost does not grow with the log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace mivra {

// The newest lines looked at, and the most bytes read from the end of the log.
inline constexpr std::size_t kRouteEvidenceMaxLines = 160;
inline constexpr std::size_t kRouteEvidenceMaxBytes = 256 * 1024;

struct RouteEvidence {
  std::string log_line;  // the matching line without terminal colour codes, case unchanged
  std::optional<std::string> observed_outbound;  // "direct", "proxy", or none for a DNS line

  // {"logLine": ..., "observedOutbound": ... or null}
  Json to_json() const;
};

// Where the log ends now (0 when it cannot be read): a later search sees only lines written
// after this point. Take it just before the probe is sent.
std::uint64_t core_log_offset(const std::filesystem::path& log_path);

// The newest evidence for `host` (any letter case; an IPv6 address with or without brackets) among
// the lines written after `since_offset`; a log that has since been started afresh (now shorter
// than the offset) is read from its beginning. Nothing when the log cannot be read or holds no line
// for the host.
std::optional<RouteEvidence> find_recent_singbox_route_evidence(
    const std::filesystem::path& log_path, std::string_view host, std::uint64_t since_offset);

}  // namespace mivra
