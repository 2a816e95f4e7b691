#pragma once
// The node the page asks for, as `connect`, `test_connection` and `build_mobile_config` all
// receive it: the id, the smart-split flag, the session token, the account node list and the
// optional chain exit.

#include <optional>
#include <string>

#include "base/json.h"

namespace mivra {

struct NodeRequest {
  std::string node_id;
  bool smart_split = false;
  std::optional<std::string> token;
  Json::array_t nodes;
  std::optional<std::string> chain_node_id;
};

}  // namespace mivra
