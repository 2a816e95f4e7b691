#include "testing/socks5_upstream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/proxy_wire.h"
#include "testing/worker_pool.h"

namespace mivra::testing {

using namespace std::chrono_literals;

struct ProxyUpstream::Impl {
  Protocol protocol = Protocol::kSocks5;
  std::map<std::string, std::string> hosts;
  UniqueFd listener;
  UniqueFd stop_read, stop_write;  // closing stop_write wakes every waiting thread
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::size_t connections = 0;
  std::vector<std::string> targets;
  std::thread acceptor;
  WorkerPool workers;  // last: its threads are joined before anything they use goes

  void accept_loop() {
    for (;;) {
      if (!wire::wait_readable(listener.get(), wire::Clock::time_point::max(), stop_read.get()))
        return;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      workers.run([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  // SOCKS5 reply codes; the HTTP form answers 200 for success and 502 for any failure.
  static constexpr std::uint8_t kSucceeded = 0, kNotAllowed = 2, kRefused = 5;

  Status reply(int fd, std::uint8_t code, wire::Deadline deadline) const {
    if (protocol == Protocol::kSocks5) return wire::socks5_server_reply(fd, code, deadline);
    return wire::http_connect_server_reply(fd, code == kSucceeded, deadline);
  }

  void serve(UniqueFd client) {
    auto deadline = wire::deadline_in(10s);
    auto dest = protocol == Protocol::kSocks5
                    ? wire::socks5_server_accept(client.get(), deadline)
                    : wire::http_connect_server_accept(client.get(), deadline);
    if (!dest.ok()) return;
    {
      std::lock_guard lock(mutex);
      targets.push_back(dest.value().to_string());
    }
    auto address = wire::loopback_address_for(dest.value().host, hosts);
    if (!address.ok()) {
      (void)reply(client.get(), kNotAllowed, deadline);
      return;
    }
    auto upstream = wire::connect_tcp(address.value(), dest.value().port, 5s);
    if (!upstream.ok()) {
      (void)reply(client.get(), kRefused, deadline);
      return;
    }
    if (!reply(client.get(), kSucceeded, deadline).ok()) return;
    wire::relay(client.get(), upstream.value().get(), stop_read.get());
  }
};

ProxyUpstream::ProxyUpstream(Protocol protocol, Hosts hosts, const std::string& listen_ip)
    : impl_(std::make_unique<Impl>()) {
  impl_->protocol = protocol;
  impl_->hosts = std::move(hosts);
  auto listener = wire::listen_tcp(listen_ip, 0);
  if (!listener.ok()) throw std::runtime_error("proxy upstream: " + listener.error());
  impl_->listener = std::move(listener.value());
  impl_->port = wire::local_port(impl_->listener.get());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("proxy upstream: pipe failed");
  impl_->stop_read = UniqueFd(fds[0]);
  impl_->stop_write = UniqueFd(fds[1]);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ProxyUpstream::~ProxyUpstream() {
  impl_->stop_write.reset();
  impl_->acceptor.join();
}

std::uint16_t ProxyUpstream::port() const { return impl_->port; }

std::size_t ProxyUpstream::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<std::string> ProxyUpstream::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace mivra::testing
