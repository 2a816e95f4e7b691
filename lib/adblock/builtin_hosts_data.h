#pragma once
// The built-in block list, generated at build time from data/builtin-hosts.txt.

#include <cstddef>

namespace mivra::adblock {

extern const unsigned char kBuiltinHostsData[];
extern const std::size_t kBuiltinHostsSize;

}  // namespace mivra::adblock
