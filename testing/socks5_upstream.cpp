#include "testing/socks5_upstream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/proxy_wire.h"

namespace mivra::testing {

using namespace std::chrono_literals;

struct Socks5Upstream::Impl {
  std::map<std::string, std::string> hosts;
  wire::Fd listener;
  wire::Fd stop_read, stop_write;  // closing stop_write wakes every waiting thread
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::size_t connections = 0;
  std::vector<std::string> targets;
  std::vector<std::thread> workers;
  std::thread acceptor;

  void accept_loop() {
    for (;;) {
      if (!wire::wait_readable(listener.get(), wire::Clock::time_point::max(), stop_read.get())) return;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      ++connections;
      workers.emplace_back([this, fd] { serve(wire::Fd(fd)); });
    }
  }

  void serve(wire::Fd client) {
    auto deadline = wire::deadline_in(10s);
    auto dest = wire::socks5_server_accept(client.get(), deadline);
    if (!dest.ok()) return;
    {
      std::lock_guard lock(mutex);
      targets.push_back(dest.value().to_string());
    }
    auto address = wire::loopback_address_for(dest.value().host, hosts);
    if (!address.ok()) {
      (void)wire::socks5_server_reply(client.get(), 2, deadline);
      return;
    }
    auto upstream = wire::connect_tcp(address.value(), dest.value().port, 5s);
    if (!upstream.ok()) {
      (void)wire::socks5_server_reply(client.get(), 5, deadline);
      return;
    }
    if (!wire::socks5_server_reply(client.get(), 0, deadline).ok()) return;
    wire::relay(client.get(), upstream.value().get(), stop_read.get());
  }
};

Socks5Upstream::Socks5Upstream(Hosts hosts, const std::string& listen_ip)
    : impl_(std::make_unique<Impl>()) {
  impl_->hosts = std::move(hosts);
  auto listener = wire::listen_tcp(listen_ip, 0);
  if (!listener.ok()) throw std::runtime_error("socks5 upstream: " + listener.error());
  impl_->listener = std::move(listener.value());
  impl_->port = wire::local_port(impl_->listener.get());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("socks5 upstream: pipe failed");
  impl_->stop_read = wire::Fd(fds[0]);
  impl_->stop_write = wire::Fd(fds[1]);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

Socks5Upstream::~Socks5Upstream() {
  impl_->stop_write.reset();
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::uint16_t Socks5Upstream::port() const { return impl_->port; }

std::size_t Socks5Upstream::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<std::string> Socks5Upstream::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace mivra::testing
