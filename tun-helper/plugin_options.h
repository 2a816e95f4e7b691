// Which shadowsocks plugins root sing-box may run, and with which options.
// The plugins are the two sing-box has built in; their options (SIP003 text:
// "key[=value]" items separated by ";", a backslash taking the byte after it
// as it is) are read exactly as sing-box reads them, and only the ones that
// choose the mode, the host, the path, TLS and multiplexing may appear, each
// at most once and in the form the client's sanitiser writes. Anything else,
// such as an option naming a certificate file, is refused: sing-box would read
// that file as root and print it in its error.
#pragma once

#include <cstddef>
#include <string_view>

namespace tun_helper {

// The client's sanitiser keeps option texts of at most this many bytes.
inline constexpr size_t kMaxPluginOptionsSize = 512;

// `options` is the decoded "plugin_opts" text ("" when the outbound has none).
bool plugin_allowed(std::string_view plugin, std::string_view options);

}  // namespace tun_helper
