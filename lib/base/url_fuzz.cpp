// Fuzz target for the URL parser. The first line of the input is parsed as an absolute URL and
// the rest relative to it. Every URL that parses serialises to printable ASCII that parses back
// to the same URL, also relative to any base, and its host has the form its kind names.
#include <arpa/inet.h>

#include <algorithm>
#include <tuple>

#include "base/url.h"
#include "testing/fuzz_check.h"

namespace mivra {
namespace {

auto fields(const Url& url) {
  return std::tie(url.scheme, url.username, url.password, url.host, url.host_kind, url.port,
                  url.path, url.query, url.fragment);
}

bool host_has_its_kind(const Url& url) {
  const std::string& host = url.host;
  switch (url.host_kind) {
    case UrlHostKind::kIPv6: {
      if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
      unsigned char bytes[16];
      return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1;
    }
    case UrlHostKind::kIPv4: {
      unsigned char bytes[4];
      char written[INET_ADDRSTRLEN];
      return inet_pton(AF_INET, host.c_str(), bytes) == 1 &&
             host == inet_ntop(AF_INET, bytes, written, sizeof written);
    }
    case UrlHostKind::kDomain:
      return !host.empty() &&
             std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  }
  return false;
}

void check_parsed(const UrlParse& parse, const Url* base) {
  if (!parse.url) return;
  const Url& url = *parse.url;
  fuzz::require(parse.unsupported_scheme.empty(), "a parsed URL names no unsupported scheme");
  const std::string href = url.href();
  fuzz::require(std::all_of(href.begin(), href.end(), [](char c) { return c > 0x20 && c < 0x7f; }),
                "the serialised URL is printable ASCII");
  fuzz::require(!url.path.empty(), "a parsed URL has a path");
  fuzz::require(host_has_its_kind(url), "the host has the form of its kind");
  Url without_port = url;
  without_port.port.reset();
  fuzz::require(!url.port || *url.port != without_port.port_or_default(),
                "a port equal to the scheme's default is dropped");
  const UrlParse again = parse_url(href);
  fuzz::require(again.url && fields(*again.url) == fields(url),
                "the serialised URL parses back to the same URL");
  if (base != nullptr) {
    const UrlParse relative = parse_url(href, *base);
    fuzz::require(relative.url && fields(*relative.url) == fields(url),
                  "a serialised URL is absolute whatever the base");
  }
}

}  // namespace
}  // namespace mivra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mivra;
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t newline = text.find('\n');
  const UrlParse base = parse_url(text.substr(0, newline));
  check_parsed(base, nullptr);
  if (base.url && newline != std::string_view::npos) {
    check_parsed(parse_url(text.substr(newline + 1), *base.url), &*base.url);
  }
  return 0;
}
