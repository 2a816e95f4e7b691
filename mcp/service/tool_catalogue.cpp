#include "mcp/service/tool_catalogue.h"

#include <cstddef>
#include <string_view>

namespace mivra {

// data/tool_catalogue.json, compiled in: the one written form of the catalogue, which the official
// client's tests read as well.
extern const unsigned char kToolCatalogueData[];
extern const std::size_t kToolCatalogueSize;

Json mcp_tools_schema() {
  const std::string_view text(reinterpret_cast<const char*>(kToolCatalogueData),
                              kToolCatalogueSize);
  return parse_json(text).value_or(Json::array());
}

}  // namespace mivra
