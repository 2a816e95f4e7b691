#include "shell/qt/app_context.h"

namespace mivra::shell::qt {

void QtAppContext::emit_event(std::string_view name, const Json& payload) const {
  main_thread_.post([this, name = std::string(name), payload] {
    if (sink_) sink_(name, payload);
  });
}

}  // namespace mivra::shell::qt
