#include "engine/tunnel_replacement.h"

#include <utility>

#include "engine/core_launcher.h"

namespace mivra {
namespace {

// Whether anything is recorded that a new start must stop first: a core (even one that ended
// without a status check) or the key of one.
bool tunnel_recorded(DesktopStateInner& state) {
  return state.active_node_key.get().has_value() || forget_ended_core(state) != CoreState::kNone;
}

TunnelReplacement ended(TunnelReplacement replacement, ReplacementEnd end) {
  replacement.end = end;
  return replacement;
}

// A failure tells the page when nothing runs any more (a page that shows a restart leaves it).
TunnelReplacement failed(const AppContext* app, DesktopStateInner& state,
                         TunnelReplacement replacement, std::string error) {
  if (!core_running(state)) announce_not_connected(app);
  replacement.end = ReplacementEnd::kFailed;
  replacement.error = std::move(error);
  return replacement;
}

}  // namespace

TunnelReplacement replace_tunnel(const AppContext* app, const fs::path& data_dir,
                                 DesktopStateInner& state, Replacer replacer,
                                 const ChooseTunnel& choose, const EngineSettings& settings) {
  TunnelReplacement replacement;
  // Registered before the lock, so whatever comes later cancels this one while it waits or starts.
  replacement.generation =
      replacer == Replacer::kConnect ? state.begin_connect() : state.connect_generation.load();
  replacement.operation.emplace(state.operation_lock.lock());
  const std::uint64_t generation = replacement.generation;
  if (state.connect_superseded(generation))
    return ended(std::move(replacement), ReplacementEnd::kSuperseded);

  auto choice = choose();
  if (!choice.ok()) return failed(app, state, std::move(replacement), choice.error());
  if (!choice.value()) return ended(std::move(replacement), ReplacementEnd::kLeftAlone);

  auto prepared = prepare_start(app, data_dir, state, std::move(choice.value()->target),
                                choice.value()->kept_mode, generation, settings);
  if (!prepared.ok()) {
    if (prepared.error() == kConnectCancelled)
      return ended(std::move(replacement), ReplacementEnd::kSuperseded);
    return failed(app, state, std::move(replacement), prepared.error());
  }

  if (tunnel_recorded(state)) {
    std::optional<TunnelChoices> running = recorded_tunnel_choices(state);
    if (Status stopped = stop_tunnel(app, data_dir, state, settings, TunnelStop::kReplace);
        !stopped.ok()) {
      return failed(app, state, std::move(replacement), stopped.error());
    }
    replacement.stopped = std::move(running);
  }

  auto started = start_and_record_connection(app, data_dir, state, prepared.value().launch,
                                             std::move(prepared.value().record), settings);
  if (started.ok()) {
    replacement.started = started.value();
    replacement.stopped.reset();
    return ended(std::move(replacement), ReplacementEnd::kStarted);
  }
  // A superseded start leaves the announcement to the action that superseded it, which holds the
  // lock next.
  if (started.error() == kConnectCancelled && state.connect_superseded(generation))
    return ended(std::move(replacement), ReplacementEnd::kSuperseded);
  return failed(app, state, std::move(replacement), started.error());
}

}  // namespace mivra
