#pragma once
// The standard rendering of an operating-system error: the system's message followed by
// " (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>

namespace mivra {

std::string os_error_text(int error_number);
std::string last_os_error_text();  // from errno

}  // namespace mivra
