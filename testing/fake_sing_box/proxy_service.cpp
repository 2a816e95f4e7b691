#include "testing/fake_sing_box/proxy_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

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
  std::string forward_head;  // kForward: the request head rewritten to origin form
};

// "GET http://host:port/path HTTP/1.1" -> origin form, proxy headers dropped, connection closed
// after the answer so that one client connection never carries requests for two servers.
Result<ProxyRequest> parse_http_request(const std::string& head) {
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  auto first = line.find(' '), last = line.rfind(' ');
  if (first == std::string::npos || last == first) return Error{"malformed HTTP request"};
  std::string method = line.substr(0, first), target = line.substr(first + 1, last - first - 1),
              version = line.substr(last + 1);
  ProxyRequest request;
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
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    std::string header = head.substr(pos, end - pos);
    pos = end + 2;
    if (header.empty()) break;
    std::string name = header.substr(0, header.find(':'));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (name.starts_with("proxy-") || name == "connection" || name == "keep-alive") continue;
    out += header + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  request.forward_head = out;
  return request;
}

}  // namespace

struct ProxyService::Impl {
  json config;
  Control control;
  Logger& logger;
  std::vector<Inbound> inbounds;
  UniqueFd stop_read, stop_write;
  std::once_flag stopped;
  std::vector<std::thread> acceptors;
  WorkerPool connections;  // last: its threads are joined before anything they use goes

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

  // Each inbound has a thread of its own that takes its connections until stopped, as sing-box
  // serves every listener on its own: a burst on many inbounds at once is accepted in parallel.
  void accept_loop(const Inbound& inbound) {
    for (;;) {
      if (!wire::wait_readable(inbound.listener.get(), wire::Clock::time_point::max(),
                               stop_read.get()))
        return;
      int fd = ::accept4(inbound.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.run([this, &inbound, fd] { serve(inbound, UniqueFd(fd)); });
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

  void serve(const Inbound& inbound, UniqueFd client) {
    auto id = new_connection_id();
    auto deadline = wire::deadline_in(kHandshakeTimeout);
    logger.log(Level::kInfo, id,
               inbound.name() + ": inbound connection from " + peer_text(client.get()));
    if (!wire::wait_readable(client.get(), deadline, stop_read.get())) return;
    unsigned char first = 0;
    if (::recv(client.get(), &first, 1, MSG_PEEK) != 1) return;

    Result<ProxyRequest> request = Error{"unsupported protocol"};
    if (first == 5 && serves_socks(inbound.type)) {
      auto dest = wire::socks5_server_accept(client.get(), deadline);
      if (dest.ok()) {
        ProxyRequest socks;
        socks.destination = dest.value();
        request = socks;
      } else {
        request = Error{dest.error()};
      }
    } else if (first != 4 && first != 5 && serves_http(inbound.type)) {
      auto head = wire::read_http_head(client.get(), deadline);
      request =
          head.ok() ? parse_http_request(head.value()) : Result<ProxyRequest>(Error{head.error()});
      if (!request.ok() && head.ok()) {
        (void)wire::write_all(client.get(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n",
                              deadline);
      }
    }
    if (!request.ok()) {
      logger.log(Level::kError, id,
                 inbound.name() + ": process connection from " + peer_text(client.get()) + ": " +
                     request.error());
      return;
    }
    const ProxyRequest& req = request.value();
    const Destination& dest = req.destination;
    logger.log(Level::kInfo, id, inbound.name() + ": inbound connection to " + dest.to_string());

    auto refuse = [&](std::uint8_t socks_code, const char* http_status) {
      if (req.kind == ProxyRequest::Kind::kSocks) {
        (void)wire::socks5_server_reply(client.get(), socks_code, deadline);
      } else {
        (void)wire::write_all(
            client.get(), std::string("HTTP/1.1 ") + http_status + "\r\nConnection: close\r\n\r\n",
            deadline);
      }
    };
    // Checked before routing so that no rule or outbound can ever lead off loopback.
    if (auto address = wire::loopback_address_for(dest.host, control.hosts); !address.ok()) {
      logger.log(Level::kError, id,
                 "connection: open connection to " + dest.to_string() + ": " + address.error());
      refuse(2, "403 Forbidden");
      return;
    }
    RouteDecision decision =
        decide_route(config, inbound.tag, dest.host, dest.port, control.process_name);
    if (decision.reject) {
      logger.log(Level::kInfo, id,
                 "router: rejected by rule[" + std::to_string(decision.rule_index) +
                     "]: " + dest.to_string());
      refuse(2, "403 Forbidden");
      return;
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
      return;
    }
    Status ready;
    switch (req.kind) {
      case ProxyRequest::Kind::kSocks:
        ready = wire::socks5_server_reply(client.get(), 0, deadline);
        break;
      case ProxyRequest::Kind::kConnect:
        ready =
            wire::write_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n", deadline);
        break;
      case ProxyRequest::Kind::kForward:
        ready = wire::write_all(upstream.value().get(), req.forward_head, deadline);
        break;
    }
    if (!ready.ok()) return;
    wire::relay(client.get(), upstream.value().get(), stop_read.get());
  }
};

ProxyService::ProxyService(json config, Control control, Logger& logger)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(control), logger)) {}

ProxyService::~ProxyService() {
  stop();
  for (auto& acceptor : impl_->acceptors) acceptor.join();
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
  // sing-box brings its inbounds up in one go. Here the first one listens last, each one with its
  // acceptor running, so that a client that waits for the first inbound finds every other one ready
  // as well.
  for (auto inbound = impl_->inbounds.rbegin(); inbound != impl_->inbounds.rend(); ++inbound) {
    if (auto listening = wire::start_listening(inbound->listener.get()); !listening.ok())
      return Error{"start service: start " + inbound->name() + ": " + listening.error()};
    impl_->acceptors.emplace_back(
        [impl = impl_.get(), &inbound = *inbound] { impl->accept_loop(inbound); });
  }
  for (const auto& inbound : impl_->inbounds)
    impl_->logger.log(Level::kInfo, inbound.name() + ": tcp server started at 127.0.0.1:" +
                                        std::to_string(inbound.port));
  return {};
}

void ProxyService::stop() {
  std::call_once(impl_->stopped, [this] { impl_->stop_write.reset(); });
}

}  // namespace mivra::testing::fake_sing_box
