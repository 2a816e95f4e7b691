#include "mcp/tools/route_evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace mivra {
namespace {

constexpr std::string_view kRouteMarker = "outbound/";
constexpr std::string_view kRouteLead = "outbound connection to ";
constexpr std::string_view kDnsLead = "dns: exchanged ";

// The host as the core writes a destination: lower case, an IPv6 address in brackets.
std::string destination_host(std::string_view host) {
  std::string lowered = ascii_lower(host);
  if (lowered.find(':') != std::string::npos && !lowered.starts_with('[')) {
    return "[" + lowered + "]";
  }
  return lowered;
}

// The bare name a DNS line carries: no brackets (names only are looked up anyway).
std::string looked_up_name(std::string_view destination) {
  if (destination.starts_with('[') && destination.ends_with(']')) {
    destination = destination.substr(1, destination.size() - 2);
  }
  return std::string(destination);
}

// Bytes [begin, end) of the file, or nothing when it cannot be read.
std::optional<std::string> read_range(int fd, std::uint64_t begin, std::uint64_t end) {
  std::string bytes(static_cast<std::size_t>(end - begin), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(begin + done));
    if (got < 0) return std::nullopt;
    if (got == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// The tail of the log written after `since_offset`, whole lines only.
std::optional<std::string> read_new_tail(const std::filesystem::path& log_path,
                                         std::uint64_t since_offset) {
  UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A log shorter than the mark was started afresh: all of it is newer.
  const std::uint64_t from = since_offset <= size ? since_offset : 0;
  const std::uint64_t begin =
      size - from > kRouteEvidenceMaxBytes ? size - kRouteEvidenceMaxBytes : from;
  auto bytes = read_range(fd.get(), begin, size);
  if (!bytes) return std::nullopt;
  if (begin != from) {
    // Cut in the middle of a line: that line is not whole.
    const std::size_t first_end = bytes->find('\n');
    bytes->erase(0, first_end == std::string::npos ? bytes->size() : first_end + 1);
  }
  return bytes;
}

// The newest `kRouteEvidenceMaxLines` lines, newest first, without their line ends.
std::vector<std::string_view> newest_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t end = text.size();
  while (end > 0 && lines.size() < kRouteEvidenceMaxLines) {
    const std::size_t newline = text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return lines;
}

bool is_route_line(std::string_view lowered, std::string_view route_needle) {
  return lowered.find(kRouteMarker) != std::string_view::npos &&
         lowered.find(route_needle) != std::string_view::npos;
}

// "dns: exchanged <name>" where the name ends (the end, a space, or the root dot before one).
bool is_dns_line(std::string_view lowered, std::string_view dns_needle) {
  for (std::size_t at = lowered.find(dns_needle); at != std::string_view::npos;
       at = lowered.find(dns_needle, at + 1)) {
    std::string_view rest = lowered.substr(at + dns_needle.size());
    if (rest.starts_with('.')) rest.remove_prefix(1);
    if (rest.empty() || rest.starts_with(' ')) return true;
  }
  return false;
}

}  // namespace

Json RouteEvidence::to_json() const {
  Json out = Json::object();
  out["logLine"] = log_line;
  out["observedOutbound"] = observed_outbound ? Json(*observed_outbound) : Json(nullptr);
  return out;
}

std::uint64_t core_log_offset(const std::filesystem::path& log_path) {
  struct stat info {};
  if (::stat(log_path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<RouteEvidence> find_recent_singbox_route_evidence(
    const std::filesystem::path& log_path, std::string_view host, std::uint64_t since_offset) {
  const std::string destination = destination_host(host);
  if (destination.empty()) return std::nullopt;
  const auto tail = read_new_tail(log_path, since_offset);
  if (!tail) return std::nullopt;

  const std::string route_needle = std::string(kRouteLead) + destination + ":";
  const std::string dns_needle = std::string(kDnsLead) + looked_up_name(destination);
  std::optional<RouteEvidence> dns_evidence;
  for (std::string_view raw : newest_lines(*tail)) {
    std::string line = strip_terminal_escapes(raw);
    const std::string lowered = ascii_lower(line);
    if (is_route_line(lowered, route_needle)) {
      const bool direct = lowered.find("outbound/direct") != std::string::npos;
      return RouteEvidence{std::move(line), direct ? "direct" : "proxy"};
    }
    if (!dns_evidence && is_dns_line(lowered, dns_needle)) {
      dns_evidence = RouteEvidence{std::move(line), std::nullopt};
    }
  }
  return dns_evidence;
}

}  // namespace mivra
