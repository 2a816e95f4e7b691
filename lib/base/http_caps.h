#pragma once
// Body caps that act on the response headers, before any body byte is read.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace mivra {

// For `HttpRequest::on_headers`: false (abort) when a successful answer declares an exact body
// length (Content-Length) above `cap`. Other answers and unparsable lengths pass; the body cap
// of the request still applies to them.
inline bool content_length_within(long status, const std::map<std::string, std::string>& headers,
                                  std::size_t cap) {
  if (status < 200 || status > 299) return true;
  const auto found = headers.find("content-length");
  if (found == headers.end()) return true;
  const std::string_view value = trim_white_space(found->second);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec == std::errc::result_out_of_range) return false;
  if (ec != std::errc() || end != value.data() + value.size()) return true;
  return length <= cap;
}

}  // namespace mivra
