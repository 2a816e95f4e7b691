#pragma once
// Everything a command body may reach: the application handle, the shared desktop state, the
// window shell's event loop, tray and login item, the agent service, the outside endpoints and
// tools. The Qt program builds one for the whole process (its settings from real_settings.h);
// tests build theirs over fakes and loopback endpoints.

#include <functional>

#include "adblock/adblock_store.h"
#include "base/process.h"
#include "engine/connection.h"
#include "engine/engine_settings.h"
#include "profile/app_context.h"
#include "mcp/tools/agent_endpoints.h"
#include "profile/subscription_download.h"
#include "shell/core/agent_service.h"
#include "shell/core/login_item.h"
#include "shell/core/mini_form.h"
#include "shell/core/tray.h"

namespace mivra::shell {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Asks the application to leave its event loop with `code`; the exit sequence then runs.
  virtual void request_exit(int code) = 0;
};

struct ShellSettings {
  EngineSettings engine;
  adblock::AdblockUpdaterSettings adblock;
  SubscriptionFetchOptions subscription;
  std::reference_wrapper<CommandRunner> tools;  // ioreg
  AgentEndpoints agent;
};

struct ShellServices {
  const AppContext& app;
  DesktopState state;
  EventLoop& event_loop;
  TrayMenu& tray;
  LoginItem& login_item;
  AgentService& agent_service;
  ShellSettings settings;
  WindowForms forms;
};

}  // namespace mivra::shell
