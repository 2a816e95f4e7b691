#include "profile/mobile_config.h"

#include "profile/config_builder.h"
#include "profile/paths.h"
#include "profile/subscription_store.h"

namespace mivra {

Result<std::string> build_mobile_config(const AppContext& app, const MobileConfigRequest& request,
                                        const RuleUpdaterSettings& rule_sources) {
  auto entry = resolve_node(app, request.node_id, request.token, request.nodes);
  if (!entry.ok()) return Error{entry.error()};
  auto node = resolve_chained_node(app, entry.value(), request.node_id, request.chain_node_id);
  if (!node.ok()) return Error{node.error()};

  if (request.smart_split) {
    if (auto dir = app_data(app); dir.ok()) {
      (void)update_rule_sets(&app, dir.value(), /*force=*/false, rule_sources);
    }
  }
  // A phone cannot name the process behind a connection: process-name rules stay out.
  auto config = make_config(app, node.value(), request.smart_split, TunnelMode::kProxy);
  if (!config.ok()) return Error{config.error()};
  Json document = std::move(config).value();
  Json& inbounds = document["inbounds"];
  if (inbounds.is_array() && !inbounds.empty() && inbounds[0].is_object()) {
    inbounds[0].erase("interface_name");
    inbounds[0].erase("strict_route");
  }
  return to_compact(document);
}

}  // namespace mivra
