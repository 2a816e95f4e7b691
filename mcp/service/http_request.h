#pragma once
// Reading one HTTP/1.1 request of an agent under strict limits. The reader knows bytes only: the
// socket layer hands it a source that enforces the time limit, tests hand it a table of bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace mivra {

inline constexpr std::size_t kHttpReadBufferBytes = 8192;
inline constexpr std::size_t kHttpMaxLineBytes = 8192;  // line feed included
inline constexpr std::size_t kHttpMaxHeaderLines = 64;
inline constexpr std::uint64_t kHttpMaxBodyBytes = 524288;

using HttpHeaders = std::map<std::string, std::string>;  // lower-case names, trimmed values

// Named apart from the HTTP client's request type: one program holds both.
struct IncomingHttpRequest {
  std::string method;               // upper case
  std::string path;                 // the request target as received
  HttpHeaders headers;              // a later line of the same name replaces the earlier value
  std::optional<std::string> body;  // absent when the declared length is over the limit
};

// Where request bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `capacity` bytes into `buffer`: how many were read, 0 at the end of the stream,
  // nothing on a failure or when the time to read the request has run out.
  virtual std::optional<std::size_t> read_some(char* buffer, std::size_t capacity) = 0;
  // Told once the request line and headers have been read: only the body remains.
  virtual void head_read() {}
};

// The request, or nothing when the connection is to be closed without a reply: a failed or timed
// out read, a request line of fewer than two tokens, a line over 8192 bytes or not UTF-8, more
// than 64 header lines, a body shorter than declared.
std::optional<IncomingHttpRequest> read_http_request(ByteSource& source);

}  // namespace mivra
