#pragma once
// The running core of the stand-in: every mixed/http/socks inbound listens on 127.0.0.1 and
// serves HTTP CONNECT, absolute-form HTTP requests and SOCKS5 (per inbound type), routes each
// connection by the configuration's rules and dials through socks/http/direct outbounds, following
// detour chains. Nothing is ever dialed outside loopback: destinations and outbound servers must
// be loopback literals, "localhost" or names of the control file's host table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "testing/fake_sing_box/control.h"
#include "testing/fake_sing_box/sing_box_log.h"

namespace mivra::testing::fake_sing_box {

class ProxyService {
 public:
  ProxyService(nlohmann::json config, Control control, Logger& logger);
  ~ProxyService();  // stop(), then wait for every connection to end
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Binds and starts serving every proxy inbound; the error is sing-box's start failure text.
  Status start();
  // Stops accepting and ends every relay.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mivra::testing::fake_sing_box
