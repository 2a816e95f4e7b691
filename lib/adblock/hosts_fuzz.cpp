// Fuzz target for the hosts parser. The answer is a strictly ascending list of valid, non-local
// names taken from the text; lines are independent (the text split at a line break gives the
// union of its halves), and the list written back as one hosts line parses to itself.
#include <algorithm>
#include <iterator>
#include <string>

#include "adblock/adblock.h"
#include "base/text.h"
#include "testing/fuzz_check.h"

namespace mivra::adblock {
namespace {

void check_names(const std::vector<std::string>& hosts, std::string_view text) {
  fuzz::require(
      std::adjacent_find(hosts.begin(), hosts.end(), std::greater_equal<>()) == hosts.end(),
      "names come strictly ascending");
  const std::string lowered = ascii_lower(text);
  for (const std::string& host : hosts) {
    fuzz::require(is_valid_hostname(host), "every name is a valid host name");
    fuzz::require(host != "localhost.localdomain" && !host.ends_with(".localhost"),
                  "no name is local");
    fuzz::require(lowered.find(host) != std::string::npos, "every name comes from the text");
  }
}

std::vector<std::string> merged(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> all;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
  return all;
}

}  // namespace
}  // namespace mivra::adblock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  using namespace mivra::adblock;
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string> hosts = parse_hosts(text);
  check_names(hosts, text);

  if (const std::size_t newline = text.find('\n'); newline != std::string_view::npos) {
    fuzz::require(merged(parse_hosts(text.substr(0, newline)),
                         parse_hosts(text.substr(newline + 1))) == hosts,
                  "lines are parsed independently");
  }
  std::string line = "0.0.0.0";
  for (const std::string& host : hosts) line += " " + host;
  fuzz::require(parse_hosts(line) == hosts,
                "the names written as one hosts line parse to themselves");
  return 0;
}
