#include "mcp/service/http_request.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace mivra {
namespace {

// Serves lines and exact byte counts out of an 8192-byte buffer over the source.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source) : source_(source) {}

  // One line with its line feed; a last line cut short by the end of the stream as it is.
  // Nothing on a failed read, bytes that are not UTF-8, an end before any byte or 8192 bytes
  // without a line feed.
  std::optional<std::string> read_line() {
    std::string line;
    while (line.size() < kHttpMaxLineBytes) {
      if (!fill()) return std::nullopt;
      if (begin_ == end_) break;
      const std::size_t room = kHttpMaxLineBytes - line.size();
      const char* const stop = buffer_.data() + std::min(end_, begin_ + room);
      const char* const start = buffer_.data() + begin_;
      const char* const feed = std::find(start, stop, '\n');
      const char* const taken_end = feed == stop ? stop : feed + 1;
      line.append(start, taken_end);
      begin_ += static_cast<std::size_t>(taken_end - start);
      if (feed != stop) return valid_line(std::move(line));
    }
    if (line.empty() || line.size() >= kHttpMaxLineBytes) return std::nullopt;
    return valid_line(std::move(line));
  }

  // Exactly `count` bytes, buffered ones first; nothing when the stream fails or ends early.
  std::optional<std::string> read_exact(std::size_t count) {
    std::string bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
      if (!fill() || begin_ == end_) return std::nullopt;
      const std::size_t take = std::min(end_ - begin_, count - bytes.size());
      bytes.append(buffer_.data() + begin_, take);
      begin_ += take;
    }
    return bytes;
  }

 private:
  static std::optional<std::string> valid_line(std::string line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    return line;
  }

  // Refills an empty buffer; false on a failed read. An empty buffer afterwards is the end.
  bool fill() {
    if (begin_ < end_) return true;
    const std::optional<std::size_t> n = source_.read_some(buffer_.data(), buffer_.size());
    if (!n) return false;
    begin_ = 0;
    end_ = *n;
    return true;
  }

  ByteSource& source_;
  std::array<char, kHttpReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The pieces of a line between runs of white space.
std::vector<std::string> split_white_space(std::string_view line) {
  std::vector<std::string> tokens;
  const std::u32string scalars = utf32_lossy(line);
  std::u32string token;
  for (const char32_t c : scalars) {
    if (!is_white_space(c)) {
      token.push_back(c);
    } else if (!token.empty()) {
      tokens.push_back(to_utf8(token));
      token.clear();
    }
  }
  if (!token.empty()) tokens.push_back(to_utf8(token));
  return tokens;
}

// The method as it is compared: in ASCII upper case.
std::string method_name(std::string_view token) {
  std::string method(token);
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return method;
}

// The declared body length: an unsigned decimal with at most one leading "+"; anything else is 0.
std::uint64_t declared_length(const IncomingHttpRequest& request) {
  const auto header = request.headers.find("content-length");
  if (header == request.headers.end()) return 0;
  return parse_unsigned_decimal<std::uint64_t>(header->second).value_or(0);
}

// Reads the header block into the request; false when it is cut off or has too many lines.
bool read_headers(BufferedReader& reader, IncomingHttpRequest& request) {
  for (std::size_t lines = 0; lines <= kHttpMaxHeaderLines; ++lines) {
    const std::optional<std::string> line = reader.read_line();
    if (!line) return false;
    const std::string_view trimmed = trim_white_space(*line);
    if (trimmed.empty()) return true;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string_view text = *line;
    request.headers[ascii_lower(trim_white_space(text.substr(0, colon)))] =
        std::string(trim_white_space(text.substr(colon + 1)));
  }
  return false;
}

}  // namespace

std::optional<IncomingHttpRequest> read_http_request(ByteSource& source) {
  BufferedReader reader(source);
  const std::optional<std::string> request_line = reader.read_line();
  if (!request_line) return std::nullopt;
  const std::vector<std::string> tokens = split_white_space(*request_line);
  if (tokens.size() < 2) return std::nullopt;

  IncomingHttpRequest request;
  request.method = method_name(tokens[0]);
  request.path = tokens[1];
  if (!read_headers(reader, request)) return std::nullopt;
  source.head_read();

  const std::uint64_t length = declared_length(request);
  if (length > kHttpMaxBodyBytes) return request;
  request.body = reader.read_exact(static_cast<std::size_t>(length));
  if (!request.body) return std::nullopt;
  return request;
}

}  // namespace mivra
