#pragma once
// URL parsing and serialisation as a browser does it, for the schemes the program talks to.
//
// Handles the special schemes "http", "https", "ws", "wss" and "ftp". A URL of another scheme
// ("file", "mailto", ...) is not parsed; the answer then names that scheme so a caller can tell
// "not a URL" (also "foo://a b/", which is no URL of any scheme) from "a URL of the wrong kind".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivra {

enum class UrlHostKind { kDomain, kIPv4, kIPv6 };

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // ASCII domain in lower case, dotted IPv4, or "[compressed IPv6]"
  UrlHostKind host_kind = UrlHostKind::kDomain;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::vector<std::string> path;        // percent-encoded segments; never empty after parsing
  std::optional<std::string> query;     // percent-encoded, without "?"
  std::optional<std::string> fragment;  // percent-encoded, without "#"

  // The serialised form, e.g. "https://example.com/a?b#c".
  std::string href() const;
  // The serialised path, e.g. "/a/b".
  std::string pathname() const;
  // The explicit port, else the scheme's default port.
  std::uint16_t port_or_default() const;
};

struct UrlParse {
  std::optional<Url> url;  // set on success
  // On failure: the lower-cased scheme of a valid URL whose scheme this parser does not handle;
  // empty when the text is not a URL at all.
  std::string unsupported_scheme;
};

// Whether a host's last label (before a trailing dot) is a number in decimal, "0x" hexadecimal or
// "0" octal: the URL standard, like the C library's resolver, then reads the host as an IPv4
// address ("127.1", "0x7f.1"), never as a domain name.
bool ends_in_a_number(std::string_view domain);

// What a DNS label may hold besides lower-case ASCII letters, digits and inner hyphens.
enum class DnsLabelChars { kLettersDigitsHyphens, kAlsoUnderscores };
// Whether `name` is two or more dot-separated labels, at most 253 bytes in all, each label 1 to 63
// bytes of `chars` that neither begins nor ends with a hyphen.
bool is_dotted_dns_name(std::string_view name, DnsLabelChars chars);

// A port number as a program's argument or a setting gives it: decimal digits only (no sign), at
// most 65535.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// Parses an absolute URL. Surrounding blanks and control characters are ignored.
UrlParse parse_url(std::string_view input);
// Parses `input` relative to `base` (an earlier result of parse_url), as a redirect target is.
UrlParse parse_url(std::string_view input, const Url& base);

}  // namespace mivra
