#include "profile/public_host.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.h"
#include "base/url.h"

namespace mivra {

namespace {

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;  // a stray byte stands alone
}

}  // namespace

bool is_local_name(std::string_view host) {
  // A trailing dot only marks the name as fully qualified.
  while (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

bool contains_white_space(std::string_view text) {
  // Judge each scalar with the base library's White_Space table rather than a second copy of it.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length =
        std::min(utf8_sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    if (trim_white_space(text.substr(pos, length)).empty()) return true;
    pos += length;
  }
  return false;
}

std::string_view strip_brackets(std::string_view text) {
  const auto bracket = [](char ch) { return ch == '[' || ch == ']'; };
  while (!text.empty() && bracket(text.front())) text.remove_prefix(1);
  while (!text.empty() && bracket(text.back())) text.remove_suffix(1);
  return text;
}

bool is_public_server_host(std::string_view host) {
  const std::string text = ascii_lower(strip_brackets(trim_white_space(host)));
  if (text.empty() || text.size() > 253) return false;
  if (contains_white_space(text) || text.find_first_of("#%/?@\\") != std::string::npos) {
    return false;
  }
  if (is_local_name(text)) return false;
  if (const auto address = parse_ip_address(text)) return is_public(*address);
  // "127.1", "0x7f.1" or "0177.0.0.1" is an IPv4 address to a resolver, never a domain name.
  if (text.find(':') != std::string::npos || ends_in_a_number(text)) return false;
  return is_dotted_dns_name(text, DnsLabelChars::kLettersDigitsHyphens);
}

}  // namespace mivra
