// Fuzz target for the hosts parser. The answer is a strictly ascending list of valid, non-local
// names taken from the text; lines are independent (the text split at a line break gives the
// union of its halves), and the list written back as one hosts line parses to itself. The answer
// also equals that of a plain reading: the text decoded to characters, split into lines, cut at
// "#", split at White_Space, and each name checked by a regular expression.
#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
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

// Every token of `text` between White_Space characters.
std::vector<std::u32string_view> tokens(std::u32string_view text) {
  std::vector<std::u32string_view> found;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_white_space(text[i])) continue;
    if (i > start) found.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return found;
}

bool plain_valid_name(const std::string& name) {
  static const std::regex kDottedName(
      R"(([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)");
  return name.size() <= 253 && std::regex_match(name, kDottedName) &&
         name != "localhost.localdomain" && !name.ends_with(".localhost");
}

std::vector<std::string> plain_reading(std::string_view text) {
  std::set<std::string> names;
  const std::u32string characters = utf32_lossy(text);
  std::u32string_view rest = characters;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(U'\n'), rest.size());
    const std::u32string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::vector<std::u32string_view> words = tokens(line.substr(0, line.find(U'#')));
    if (words.empty() ||
        (words[0] != U"0.0.0.0" && words[0] != U"127.0.0.1" && words[0] != U"::")) {
      continue;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string name = ascii_lower(to_utf8(words[i]));
      if (plain_valid_name(name)) names.insert(std::move(name));
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace
}  // namespace mivra::adblock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  using namespace mivra::adblock;
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string> hosts = parse_hosts(text);
  check_names(hosts, text);
  fuzz::require(hosts == plain_reading(text), "the names are those of the plain reading");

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
