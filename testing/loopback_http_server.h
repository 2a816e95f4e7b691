#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) for tests: every request is answered by a handler
// with a scripted response (status, headers, body, optional delay, or a hang until shutdown).
// Connections persist as HTTP/1.1 has them: one carries request after request until the client
// asks to close it (or speaks HTTP/1.0 without asking to keep it), or a response closes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivra::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // request target as sent ("/path?x" or absolute form)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length sent instead of the body's real size (the body is still sent as given).
  std::optional<std::size_t> declared_length;
  std::chrono::milliseconds delay{0};  // before the status line
  bool hang = false;                   // never answer (until the server stops)
  // Answer with "Connection: close" and close the connection after the answer. A declared length
  // other than the body's size always closes: the body's end is then the connection's end.
  bool close_connection = false;

  static ScriptedResponse text(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static ScriptedResponse redirect(int status, std::string location) {
    ScriptedResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const ReceivedRequest&)>;

  explicit LoopbackHttpServer(Handler handler);  // binds 127.0.0.1:0 and starts serving
  ~LoopbackHttpServer();                         // stops serving and joins its threads
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path) const;  // "http://127.0.0.1:PORT" + path
  std::vector<ReceivedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mivra::testing
