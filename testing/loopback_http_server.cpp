#include "testing/loopback_http_server.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/text.h"
#include "testing/worker_pool.h"

namespace mivra::testing {

namespace {

constexpr std::size_t kMaxHead = 1 << 20;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses "METHOD TARGET VERSION" and the header lines of a request head (without the blank line).
bool parse_head(std::string_view head, ReceivedRequest& out, std::string& version) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  version = std::string(line.substr(sp2 + 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers[ascii_lower(line.substr(0, colon))] = std::string(trim_ows(line.substr(colon + 1)));
  }
  return true;
}

// Whether the comma-separated Connection header value lists `option` (case-insensitive).
bool lists_connection_option(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (ascii_lower(trim_ows(value.substr(0, comma))) == option) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

// HTTP/1.1 keeps a connection unless the client asks to close it; HTTP/1.0 only on request.
bool client_keeps_connection(const ReceivedRequest& request, std::string_view version) {
  const auto header = request.headers.find("connection");
  const std::string_view value = header == request.headers.end() ? "" : header->second;
  if (lists_connection_option(value, "close")) return false;
  return version == "HTTP/1.1" || lists_connection_option(value, "keep-alive");
}

}  // namespace

struct LoopbackHttpServer::Impl {
  Handler handler;
  int listen_fd = -1;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopped_cv;  // wakes delayed and hanging answers
  bool stopping = false;
  std::set<int> open_connections;
  std::vector<ReceivedRequest> requests;
  std::thread acceptor;
  WorkerPool connection_workers;  // last: its threads are joined before anything they use goes

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      {
        std::lock_guard lock(mutex);
        if (stopping) {
          ::close(fd);
          return;
        }
        open_connections.insert(fd);
      }
      connection_workers.run([this, fd] {
        serve(fd);
        std::lock_guard l(mutex);
        open_connections.erase(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string pending;  // bytes received past the request answered last
    while (serve_request(fd, pending)) {
    }
  }

  // Reads the next request from `pending` and the connection and answers it; false once the
  // connection is to be closed.
  bool serve_request(int fd, std::string& pending) {
    std::size_t head_end;
    char buffer[16384];
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead) return false;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    std::string version;
    if (!parse_head(std::string_view(pending).substr(0, head_end), request, version)) return false;
    std::size_t body_length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      body_length = std::strtoull(it->second.c_str(), nullptr, 10);
    pending.erase(0, head_end + 4);
    while (pending.size() < body_length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = pending.substr(0, body_length);
    pending.erase(0, body_length);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }

    ScriptedResponse response = handler(request);
    {
      std::unique_lock lock(mutex);
      if (response.hang) {
        stopped_cv.wait(lock, [this] { return stopping; });
        return false;
      }
      if (stopped_cv.wait_for(lock, response.delay, [this] { return stopping; })) return false;
    }

    const std::size_t declared_length = response.declared_length.value_or(response.body.size());
    const bool keep = client_keeps_connection(request, version) && !response.close_connection &&
                      declared_length == response.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(declared_length) + "\r\n";
    head += keep ? "\r\n" : "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) return false;
    if (request.method != "HEAD" && !send_all(fd, response.body)) return false;
    if (keep) return true;
    ::shutdown(fd, SHUT_WR);
    // Wait for the client to close, so it never sees a reset instead of the answer.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return false;
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error(last_os_error_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string error = last_os_error_text();
    ::close(impl_->listen_fd);
    throw std::runtime_error(error);
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes readers blocked on a connection; each thread closes its own descriptor.
    for (int fd : impl_->open_connections) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  // Shutting down a listening socket makes a blocked accept return at once.
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace mivra::testing
