#pragma once
// The fixed catalogue of the agent tools: each tool's name, the description shown to agents and
// the JSON Schema of its arguments, written once in data/tool_catalogue.json. The same for every
// agent and every call; the schemas are informative (the executor reads the members it knows).

#include "base/json.h"

namespace mivra {

// The nine tool objects in their fixed order, built afresh on every call.
Json mcp_tools_schema();

}  // namespace mivra
