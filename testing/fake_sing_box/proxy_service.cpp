#include "testing/fake_sing_box/proxy_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "testing/fake_sing_box/config_model.h"
#include "testing/proxy_wire.h"
#include "testing/worker_pool.h"

namespace mivra::testing::fake_sing_box {

using namespace std::chrono_literals;
using nlohmann::json;
using wire::Destination;

namespace {

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kDialTimeout = 5s;
constexpr int kMaxDetourDepth = 16;
// Connection threads started with the service, before any client comes: two for each inbound (a
// latency batch probes every node's inbound two ways at once), at most enough for the widest burst
// the program opens (32 nodes at a time). Such a burst then finds a thread waiting for every
// connection instead of starting threads one after another while it waits.
constexpr std::size_t kReadyThreadsPerInbound = 2;
constexpr std::size_t kMostReadyThreads = 64;

std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::uint16_t port_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) return 0;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

bool serves_http(const std::string& type) { return type == "mixed" || type == "http"; }
bool serves_socks(const std::string& type) { return type == "mixed" || type == "socks"; }

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return Destination{host, ntohs(a->sin_port)}.to_string();
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return Destination{host, ntohs(a->sin6_port)}.to_string();
}

struct Inbound {
  std::string type;
  std::string tag;
  std::uint16_t port = 0;
  UniqueFd listener;
  std::string name() const { return "inbound/" + type + "[" + tag + "]"; }
};

// One parsed proxy request: where to, and what the client still expects once the dial is done.
struct ProxyRequest {
  enum class Kind { kSocks, kConnect, kForward } kind = Kind::kSocks;
  Destination destination;
  std::string method;
  std::string forward_head;  // kForward: the request head rewritten to origin form
  // kForward: the length of the body after the head; nothing when it is not told up front.
  std::optional<std::uint64_t> body_length = 0;
  // kForward: the client's connection carries its next request once this one is answered.
  bool keep_alive = false;
};

// One header line of a head, its name lower-cased.
struct HeaderLine {
  std::string name;
  std::string line;
  std::string_view value() const {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return {};
    return trim_white_space(std::string_view(line).substr(colon + 1));
  }
};

// The header lines after a head's first line.
std::vector<HeaderLine> header_lines(const std::string& head) {
  std::vector<HeaderLine> lines;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    pos += 2;
    auto end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end;
    if (line.empty()) break;
    lines.push_back({ascii_lower(line.substr(0, line.find(':'))), line});
  }
  return lines;
}

std::optional<std::uint64_t> content_length(const HeaderLine& header) {
  const std::string_view value = header.value();
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// Headers that concern one connection only, never passed on.
bool is_hop_by_hop(const std::string& name) {
  return name.starts_with("proxy-") || name == "connection" || name == "keep-alive";
}

// "GET http://host:port/path HTTP/1.1" -> origin form, proxy headers dropped. Each request goes to
// the server on a connection of its own that ends with the answer, so the server is asked to close
// it; the client's own connection stays open for its next request when it asked for that with
// "Proxy-Connection: keep-alive" (HTTP/1.1), as sing-box's HTTP inbound keeps it.
Result<ProxyRequest> parse_http_request(const std::string& head) {
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  auto first = line.find(' '), last = line.rfind(' ');
  if (first == std::string::npos || last == first) return Error{"malformed HTTP request"};
  std::string method = line.substr(0, first), target = line.substr(first + 1, last - first - 1),
              version = line.substr(last + 1);
  ProxyRequest request;
  request.method = method;
  if (method == "CONNECT") {
    auto dest = wire::parse_host_port(target, std::nullopt);
    if (!dest) return Error{"malformed CONNECT target: " + target};
    request.kind = ProxyRequest::Kind::kConnect;
    request.destination = *dest;
    return request;
  }
  if (!target.starts_with("http://")) return Error{"not a proxy request: " + target};
  std::string rest = target.substr(7);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash),
              path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto dest = wire::parse_host_port(authority, 80);
  if (!dest) return Error{"malformed request target: " + target};
  request.kind = ProxyRequest::Kind::kForward;
  request.destination = *dest;
  std::string out = method + " " + path + " " + version + "\r\n";
  bool chunked = false;  // a transfer coding ends the body whatever length is also given
  for (const HeaderLine& header : header_lines(head)) {
    if (header.name == "proxy-connection")
      request.keep_alive = version != "HTTP/1.0" && ascii_lower(header.value()) == "keep-alive";
    if (header.name == "content-length") request.body_length = content_length(header);
    if (header.name == "transfer-encoding") chunked = true;
    if (!is_hop_by_hop(header.name)) out += header.line + "\r\n";
  }
  if (chunked) request.body_length = std::nullopt;
  out += "Connection: close\r\n\r\n";
  request.forward_head = out;
  return request;
}

// A server's answer to a forwarded request, its head made ready for the client.
struct ForwardedAnswer {
  std::string head;
  // The length of the body after the head; nothing when only the server's close ends it.
  std::optional<std::uint64_t> body_length;
};

// The server's head without its connection headers, with those of the client's connection: kept
// for the next request only when the client asked and the answer's end is known without a close.
ForwardedAnswer client_answer(const std::string& server_head, const std::string& method,
                              bool client_keeps) {
  const std::string status_line = server_head.substr(0, server_head.find("\r\n"));
  const auto code_at = status_line.find(' ');
  const std::string code = code_at == std::string::npos ? "" : status_line.substr(code_at + 1, 3);
  ForwardedAnswer answer;
  answer.head = status_line + "\r\n";
  std::optional<std::uint64_t> declared;
  bool chunked = false;
  for (const HeaderLine& header : header_lines(server_head)) {
    if (header.name == "content-length" && !declared) declared = content_length(header);
    if (header.name == "transfer-encoding") chunked = true;
    if (!is_hop_by_hop(header.name)) answer.head += header.line + "\r\n";
  }
  const bool bodiless = method == "HEAD" || code == "204" || code == "304";
  answer.body_length = bodiless  ? std::optional<std::uint64_t>(0)
                       : chunked ? std::nullopt
                                 : declared;
  const bool keep = client_keeps && answer.body_length.has_value();
  answer.head += keep ? "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
                        "Keep-Alive: timeout=4\r\n\r\n"
                      : "Connection: close\r\n\r\n";
  if (!keep) answer.body_length = std::nullopt;
  return answer;
}

// Copies exactly `size` bytes from `from` to `to`; false when either side ends first or `wake_fd`
// becomes readable.
bool copy_exact(int from, int to, std::uint64_t size, int wake_fd) {
  char buffer[16384];
  while (size > 0) {
    if (!wire::wait_readable(from, wire::Clock::time_point::max(), wake_fd)) return false;
    ssize_t got = ::recv(from, buffer, std::min<std::uint64_t>(size, sizeof buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!wire::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)),
                         wire::deadline_in(kHandshakeTimeout))
             .ok())
      return false;
    size -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

struct ProxyService::Impl {
  json config;
  Control control;
  Logger& logger;
  std::vector<Inbound> inbounds;
  UniqueFd stop_read, stop_write;
  std::once_flag stopped;
  std::thread acceptor;
  std::optional<WorkerPool> connections;  // last: joined before anything they use goes

  Impl(json c, Control k, Logger& l) : config(std::move(c)), control(std::move(k)), logger(l) {}

  const json* outbound(const std::string& tag) const {
    auto it = config.find("outbounds");
    if (it == config.end()) return nullptr;
    const json& list = *it;
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string t = list[i].contains("tag") ? text_member(list[i], "tag") : std::to_string(i);
      if (t == tag) return &list[i];
    }
    return nullptr;
  }

  // What sing-box logs next to a connection: a direct name is looked up ("dns: exchanged"), and
  // other connections of the machine (the control file's `other_hosts`) go on meanwhile.
  void log_after_connection(const std::string& outbound_tag, const Destination& dest) {
    const json* ob = outbound(outbound_tag);
    if (ob && text_member(*ob, "type") == "direct" && !wire::is_ip_literal(dest.host)) {
      logger.log(Level::kInfo, new_connection_id(), "dns: exchanged " + dest.host + " NOERROR 60");
    }
    const json* proxy = outbound("proxy");
    const std::string proxy_name = proxy ? outbound_name(*proxy, "proxy") : "outbound/socks[proxy]";
    for (const std::string& host : control.log_other_hosts) {
      logger.log(Level::kInfo, new_connection_id(),
                 proxy_name + ": outbound connection to " + host + ":443");
    }
  }

  static std::string outbound_name(const json& ob, const std::string& tag) {
    return "outbound/" + text_member(ob, "type") + "[" + tag + "]";
  }

  // One thread takes every inbound's connections, as sing-box's one network poller does, and hands
  // each to a waiting thread: a burst over many inbounds costs no thread start per inbound.
  void accept_loop() {
    std::vector<pollfd> watched;
    for (const Inbound& inbound : inbounds) watched.push_back({inbound.listener.get(), POLLIN, 0});
    watched.push_back({stop_read.get(), POLLIN, 0});
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      if (watched.back().revents != 0) return;
      for (std::size_t i = 0; i < inbounds.size(); ++i) {
        if (watched[i].revents != 0) accept_waiting(inbounds[i]);
      }
    }
  }

  // Takes every connection waiting on the inbound's (non-blocking) listener.
  void accept_waiting(const Inbound& inbound) {
    for (;;) {
      int fd = ::accept4(inbound.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0) return;  // none left, or no descriptor to spare until a connection ends
      connections->run([this, &inbound, fd] { serve(inbound, UniqueFd(fd)); });
    }
  }

  // Dials `dest` through the outbound `tag` (and its detours).
  Result<UniqueFd> dial(const std::string& tag, const Destination& dest, int depth) {
    if (depth > kMaxDetourDepth) return Error{"detour chain too deep"};
    const json* ob = outbound(tag);
    if (ob == nullptr) return Error{"outbound not found: " + tag};
    std::string type = text_member(*ob, "type");
    std::string mode = type;
    if (auto it = control.speak_as.find(tag); it != control.speak_as.end()) {
      mode = it->second;
    } else if (auto it2 = control.speak_as.find(type); it2 != control.speak_as.end()) {
      mode = it2->second;
    }
    if (mode == "direct") {
      auto address = wire::loopback_address_for(dest.host, control.hosts);
      if (!address.ok()) return Error{address.error()};
      return wire::connect_tcp(address.value(), dest.port, kDialTimeout);
    }
    if (mode == "block") return Error{"blocked"};
    if (mode != "socks" && mode != "http") {
      return Error{outbound_name(*ob, tag) + ": outbound type " + type +
                   " is unreachable in the test stand-in"};
    }
    Destination server{text_member(*ob, "server"), port_member(*ob, "server_port")};
    std::string detour = text_member(*ob, "detour");
    Result<UniqueFd> link = detour.empty() ? dial_direct(server) : dial(detour, server, depth + 1);
    if (!link.ok()) return link;
    auto deadline = wire::deadline_in(kHandshakeTimeout);
    auto user = optional_text(*ob, "username");
    auto password = optional_text(*ob, "password");
    Status handshake =
        mode == "socks"
            ? wire::socks5_client_connect(link.value().get(), dest, user, password, deadline)
            : wire::http_client_connect(link.value().get(), dest, user, password, deadline);
    if (!handshake.ok()) return Error{handshake.error()};
    return link;
  }

  Result<UniqueFd> dial_direct(const Destination& dest) {
    auto address = wire::loopback_address_for(dest.host, control.hosts);
    if (!address.ok()) return Error{address.error()};
    return wire::connect_tcp(address.value(), dest.port, kDialTimeout);
  }

  void log_failure(const Inbound& inbound, const ConnectionId& id, int client,
                   const std::string& error) {
    logger.log(Level::kError, id,
               inbound.name() + ": process connection from " + peer_text(client) + ": " + error);
  }

  void serve(const Inbound& inbound, UniqueFd client) {
    auto id = new_connection_id();
    auto deadline = wire::deadline_in(kHandshakeTimeout);
    logger.log(Level::kInfo, id,
               inbound.name() + ": inbound connection from " + peer_text(client.get()));
    if (!wire::wait_readable(client.get(), deadline, stop_read.get())) return;
    unsigned char first = 0;
    if (::recv(client.get(), &first, 1, MSG_PEEK) != 1) return;
    if (first == 5 && serves_socks(inbound.type)) {
      auto dest = wire::socks5_server_accept(client.get(), deadline);
      if (!dest.ok()) return log_failure(inbound, id, client.get(), dest.error());
      ProxyRequest socks;
      socks.destination = dest.value();
      return tunnel(inbound, id, client.get(), socks, deadline);
    }
    if (first != 4 && first != 5 && serves_http(inbound.type))
      return serve_http(inbound, id, client.get());
    log_failure(inbound, id, client.get(), "unsupported protocol");
  }

  // Request after request on one client connection, until one is a CONNECT, asks to close the
  // connection or fails.
  void serve_http(const Inbound& inbound, const ConnectionId& id, int client) {
    for (bool first = true;; first = false) {
      // Between requests the connection waits as long as the client keeps it.
      if (!first && !wire::wait_readable(client, wire::Clock::time_point::max(), stop_read.get()))
        return;
      auto deadline = wire::deadline_in(kHandshakeTimeout);
      auto head = wire::read_http_head(client, deadline);
      if (!head.ok()) {
        // A kept connection that the client closes between requests has ended, not failed.
        if (first || head.error() != "EOF") log_failure(inbound, id, client, head.error());
        return;
      }
      auto request = parse_http_request(head.value());
      if (!request.ok()) {
        (void)wire::write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n",
                              deadline);
        return log_failure(inbound, id, client, request.error());
      }
      if (request.value().kind == ProxyRequest::Kind::kConnect)
        return tunnel(inbound, id, client, request.value(), deadline);
      if (!forward(inbound, id, client, request.value(), deadline)) return;
    }
  }

  // Routes the request's destination and dials it; when that fails, the client has its refusal.
  std::optional<UniqueFd> open_route(const Inbound& inbound, const ConnectionId& id, int client,
                                     const ProxyRequest& req, wire::Deadline deadline) {
    const Destination& dest = req.destination;
    logger.log(Level::kInfo, id, inbound.name() + ": inbound connection to " + dest.to_string());
    auto refuse = [&](std::uint8_t socks_code, const char* http_status) {
      if (req.kind == ProxyRequest::Kind::kSocks) {
        (void)wire::socks5_server_reply(client, socks_code, deadline);
      } else {
        (void)wire::write_all(
            client, std::string("HTTP/1.1 ") + http_status + "\r\nConnection: close\r\n\r\n",
            deadline);
      }
    };
    // Checked before routing so that no rule or outbound can ever lead off loopback.
    if (auto address = wire::loopback_address_for(dest.host, control.hosts); !address.ok()) {
      logger.log(Level::kError, id,
                 "connection: open connection to " + dest.to_string() + ": " + address.error());
      refuse(2, "403 Forbidden");
      return std::nullopt;
    }
    RouteDecision decision =
        decide_route(config, inbound.tag, dest.host, dest.port, control.process_name);
    if (decision.reject) {
      logger.log(Level::kInfo, id,
                 "router: rejected by rule[" + std::to_string(decision.rule_index) +
                     "]: " + dest.to_string());
      refuse(2, "403 Forbidden");
      return std::nullopt;
    }
    const json* ob = outbound(decision.outbound);
    std::string name =
        ob ? outbound_name(*ob, decision.outbound) : "outbound[" + decision.outbound + "]";
    logger.log(Level::kInfo, id, name + ": outbound connection to " + dest.to_string());
    log_after_connection(decision.outbound, dest);
    auto upstream = dial(decision.outbound, dest, 0);
    if (!upstream.ok()) {
      logger.log(Level::kError, id,
                 "connection: open connection to " + dest.to_string() + " using " + name + ": " +
                     upstream.error());
      refuse(5, "502 Bad Gateway");
      return std::nullopt;
    }
    return std::move(upstream).value();
  }

  // A SOCKS5 or CONNECT request: the client's connection becomes a tunnel to the destination.
  void tunnel(const Inbound& inbound, const ConnectionId& id, int client, const ProxyRequest& req,
              wire::Deadline deadline) {
    auto upstream = open_route(inbound, id, client, req, deadline);
    if (!upstream) return;
    Status ready =
        req.kind == ProxyRequest::Kind::kSocks
            ? wire::socks5_server_reply(client, 0, deadline)
            : wire::write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", deadline);
    if (!ready.ok()) return;
    wire::relay(client, upstream->get(), stop_read.get());
  }

  // An absolute-form request, sent on a server connection of its own; its answer goes back to the
  // client. True when the client's connection carries on with its next request.
  bool forward(const Inbound& inbound, const ConnectionId& id, int client, const ProxyRequest& req,
               wire::Deadline deadline) {
    auto upstream = open_route(inbound, id, client, req, deadline);
    if (!upstream) return false;
    const int server = upstream->get();
    if (!wire::write_all(server, req.forward_head, deadline).ok()) return false;
    // A body whose end only the client's close tells takes the rest of the connection with it.
    if (!req.body_length) {
      wire::relay(client, server, stop_read.get());
      return false;
    }
    if (!copy_exact(client, server, *req.body_length, stop_read.get())) return false;
    // The server takes its time; only a stop ends the wait early.
    if (!wire::wait_readable(server, wire::Clock::time_point::max(), stop_read.get())) return false;
    auto server_head = wire::read_http_head(server, wire::deadline_in(kHandshakeTimeout));
    if (!server_head.ok()) {
      (void)wire::write_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n",
                            deadline);
      return false;
    }
    const ForwardedAnswer answer = client_answer(server_head.value(), req.method, req.keep_alive);
    if (!wire::write_all(client, answer.head, wire::deadline_in(kHandshakeTimeout)).ok())
      return false;
    if (!answer.body_length) {
      wire::relay(client, server, stop_read.get());
      return false;
    }
    return copy_exact(server, client, *answer.body_length, stop_read.get());
  }
};

ProxyService::ProxyService(json config, Control control, Logger& logger)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(control), logger)) {}

ProxyService::~ProxyService() {
  stop();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

Status ProxyService::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"start service: pipe failed"};
  impl_->stop_read = UniqueFd(fds[0]);
  impl_->stop_write = UniqueFd(fds[1]);
  const json& list = impl_->config.value("inbounds", json::array());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Inbound inbound;
    inbound.type = text_member(list[i], "type");
    inbound.tag = list[i].contains("tag") ? text_member(list[i], "tag") : std::to_string(i);
    if (!serves_http(inbound.type) && !serves_socks(inbound.type)) continue;
    auto port = port_member(list[i], "listen_port");
    auto listener = wire::bind_loopback(port);
    if (!listener.ok())
      return Error{"start service: start " + inbound.name() + ": " + listener.error()};
    inbound.listener = std::move(listener.value());
    inbound.port = wire::local_port(inbound.listener.get());
    impl_->inbounds.push_back(std::move(inbound));
  }
  impl_->connections.emplace(
      std::min(impl_->inbounds.size() * kReadyThreadsPerInbound, kMostReadyThreads));
  // sing-box brings its inbounds up in one go. Here the first one listens last, so that a client
  // that waits for the first inbound finds every other one ready as well.
  for (auto inbound = impl_->inbounds.rbegin(); inbound != impl_->inbounds.rend(); ++inbound) {
    // The acceptor takes what waits on a listener until it would block.
    ::fcntl(inbound->listener.get(), F_SETFL, O_NONBLOCK);
    if (auto listening = wire::start_listening(inbound->listener.get()); !listening.ok())
      return Error{"start service: start " + inbound->name() + ": " + listening.error()};
  }
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  for (const auto& inbound : impl_->inbounds)
    impl_->logger.log(Level::kInfo, inbound.name() + ": tcp server started at 127.0.0.1:" +
                                        std::to_string(inbound.port));
  return {};
}

void ProxyService::stop() {
  std::call_once(impl_->stopped, [this] { impl_->stop_write.reset(); });
}

}  // namespace mivra::testing::fake_sing_box
