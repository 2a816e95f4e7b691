#pragma once
// A connected world for the agent side's probes: the engine's loopback world (the sing-box
// stand-in, a SOCKS5 upstream as the node), a loopback web server that the test names "web.test",
// "trace.test" and "lan.test" lead to, and a `HostEnv` on the shared state. Ending the world
// stops the core, so no test leaves a child behind.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/testing/engine_test_support.h"
#include "mcp/service/testing/agent_test_support.h"
#include "mcp/service/host_env.h"
#include "testing/loopback_http_server.h"

namespace mivra::mcp_test {

class ProbeWorld {
 public:
  using Handler = testing::LoopbackHttpServer::Handler;

  // "lan.test" stands for a name of the local network: the core reaches it directly.
  // "11.222.0.2" is the public address the tests' resolver gives "web.test".
  ProbeWorld()
      : engine(testing::Socks5Upstream::Hosts{{"web.test", "127.0.0.1"},
                                              {"trace.test", "127.0.0.1"},
                                              {"lan.test", "127.0.0.1"},
                                              {"11.222.0.2", "127.0.0.1"}}) {}
  ~ProbeWorld() {
    (void)disconnect_inner_from_dir(nullptr, engine.data_dir(), *state, engine.settings);
    EXPECT_TRUE(engine_test::child_pids().empty());
  }

  void connect() {
    auto connected = mivra::connect(engine.app, *state, engine.request(), engine.settings);
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(connected.value().ok) << connected.value().message;
  }

  // Every request of the web server is answered by `handler` from now on.
  void answer_with(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // "http://<name>:<web server port><path>"
  std::string web_url(const std::string& name, const std::string& path) const {
    return "http://" + name + ":" + std::to_string(web.port()) + path;
  }

  engine_test::EngineWorld engine;
  DesktopState state = std::make_shared<DesktopStateInner>();
  HostEnv env{&engine.app, engine.data_dir(), state};

 private:
  std::mutex mutex_;
  Handler handler_ = [](const testing::ReceivedRequest&) {
    return testing::ScriptedResponse::text(204, "");
  };

 public:
  testing::LoopbackHttpServer web{[this](const testing::ReceivedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    return handler(request);
  }};
};

}  // namespace mivra::mcp_test
