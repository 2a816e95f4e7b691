#include "mcp/service/http_request.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace mivra {
namespace {

// Bytes served a few at a time; what follows them is either the end of the stream or a read that
// fails (the time ran out).
class TableSource final : public ByteSource {
 public:
  TableSource(std::string bytes, std::size_t chunk, bool fails_at_end)
      : bytes_(std::move(bytes)), chunk_(chunk), fails_at_end_(fails_at_end) {}

  std::optional<std::size_t> read_some(char* buffer, std::size_t capacity) override {
    if (at_ == bytes_.size()) {
      if (fails_at_end_) return std::nullopt;
      return 0;
    }
    const std::size_t n = std::min({capacity, chunk_, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool fails_at_end_;
  std::size_t at_ = 0;
};

std::optional<IncomingHttpRequest> read_in_chunks(const std::string& bytes, std::size_t chunk,
                                                  bool fails_at_end = false) {
  TableSource source(bytes, chunk, fails_at_end);
  return read_http_request(source);
}

std::string header_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

struct ReadCase {
  const char* name;
  std::string bytes;
  bool fails_at_end;
  // Expected: nothing at all, or this method, path and body (absent when "<absent>").
  bool read;
  std::string method;
  std::string path;
  std::string body;
};

TEST(HttpRequestReader, ReadsOrRefusesEachShapeOfRequest) {
  const std::string long_target(8192 - std::string("GET  HTTP/1.1\n").size(), 'a');
  const std::string too_long_target(long_target.size() + 1, 'a');
  const ReadCase cases[] = {
      {"plain post", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false, true, "POST",
       "/mcp", "{}"},
      {"lower-case method, target kept with its query", "post /mcp?x=Y HTTP/1.1\r\n\r\n", false,
       true, "POST", "/mcp?x=Y", ""},
      {"bare line feeds and no version", "GET /sse\n\n", false, true, "GET", "/sse", ""},
      {"plus sign length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", false, true,
       "POST", "/", "hello"},
      {"minus sign length reads nothing", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello",
       false, true, "POST", "/", ""},
      {"length with a letter reads nothing", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", false,
       true, "POST", "/", ""},
      {"empty length reads nothing", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false, true,
       "POST", "/", ""},
      {"length over 64 bits reads nothing",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false, true, "POST", "/",
       ""},
      {"length just over the limit leaves the body unread",
       "POST / HTTP/1.1\r\nContent-Length: 524289\r\n\r\n", false, true, "POST", "/", "<absent>"},
      {"bytes past the declared length stay unread",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nab", false, true, "POST", "/", "a"},
      {"a longest line of 8192 bytes", "GET " + long_target + " HTTP/1.1\n\n", false, true, "GET",
       long_target, ""},
      {"64 header lines", "GET / HTTP/1.1\r\n" + header_lines(64) + "\r\n", false, true, "GET", "/",
       ""},
      {"a last line cut short by the end of the stream", "GET /a", false, false, "", "", ""},
      {"a line of 8193 bytes", "GET " + too_long_target + " HTTP/1.1\n\n", false, false, "", "",
       ""},
      {"65 header lines", "GET / HTTP/1.1\r\n" + header_lines(65) + "\r\n", false, false, "", "",
       ""},
      {"one token", "GET\r\n\r\n", false, false, "", "", ""},
      {"blank request line", "   \r\n\r\n", false, false, "", "", ""},
      {"nothing at all", "", false, false, "", "", ""},
      {"a header line that is not UTF-8", "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", false, false, "", "",
       ""},
      {"body shorter than declared", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", false,
       false, "", "", ""},
      {"time runs out in the headers", "GET / HTTP/1.1\r\nHost: x", true, false, "", "", ""},
      {"time runs out in the body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true, false,
       "", "", ""},
  };
  for (const ReadCase& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      const std::optional<IncomingHttpRequest> request =
          read_in_chunks(c.bytes, chunk, c.fails_at_end);
      ASSERT_EQ(request.has_value(), c.read);
      if (!request) continue;
      EXPECT_EQ(request->method, c.method);
      EXPECT_EQ(request->path, c.path);
      EXPECT_EQ(request->body.value_or("<absent>"), c.body);
    }
  }
}

TEST(HttpRequestReader, StoresHeadersTrimmedUnderLowerCaseNamesWithTheLastOneWinning) {
  const std::optional<IncomingHttpRequest> request = read_in_chunks(
      "GET / HTTP/1.1\r\n"
      "HOST:  127.0.0.1:38410 \r\n"
      "no colon here\r\n"
      " X-Mivra-MCP-Token : first\r\n"
      "x-mivra-mcp-token: second: with colon\r\n"
      "\r\n",
      3);
  ASSERT_TRUE(request);
  const std::map<std::string, std::string> expected = {{"host", "127.0.0.1:38410"},
                                                       {"x-mivra-mcp-token", "second: with colon"}};
  EXPECT_EQ(request->headers, expected);
}

TEST(HttpRequestReader, ReadsABodyOfExactlyTheLimit) {
  const std::string body(kHttpMaxBodyBytes, 'x');
  const std::optional<IncomingHttpRequest> request =
      read_in_chunks("POST /mcp HTTP/1.1\r\nContent-Length: 524288\r\n\r\n" + body, 65536);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, body);
}

}  // namespace
}  // namespace mivra
