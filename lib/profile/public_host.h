#pragma once
// Public-destination checks: which addresses and server host names may appear in a generated
// configuration or be downloaded from. Pure functions; safe on any thread.

#include <string_view>

#include "base/ip_address.h"

namespace mivra {

// "localhost" and names under ".localhost", ".local" or ".internal", also written with a trailing
// dot. Expects lower case.
bool is_local_name(std::string_view host);

// May this text stand as an outbound's `server`: a public IP address or a well-formed domain name
// of at least two labels (local-only names and names a resolver reads as numbers refused).
bool is_public_server_host(std::string_view host);

// Whether the text holds a Unicode White_Space character anywhere.
bool contains_white_space(std::string_view text);

// The text with every "[" and "]" removed from both ends (how bracketed IPv6 literals arrive).
std::string_view strip_brackets(std::string_view text);

}  // namespace mivra
