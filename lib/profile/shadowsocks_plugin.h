#pragma once
// The shadowsocks plugins the program runs: the two sing-box has built in. Of their options
// ("plugin_opts", SIP003 text: "key[=value]" items separated by ";", a backslash taking the byte
// after it as it is) only those that choose the mode, the host, the path, TLS and multiplexing are
// kept; an option naming a file (the certificate sing-box would read and print in its error) or
// anything else is dropped. Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace mivra {

bool is_supported_plugin(std::string_view plugin);

// The options sing-box would read from `options` for a supported `plugin`, less those outside the
// list, written back as SIP003 text: each key once (sing-box reads its first value), a flag
// without a value. Nothing when sing-box could not read the text at all (an empty key, a lone
// backslash at the end) or the kept text would be longer than 512 bytes.
std::optional<std::string> kept_plugin_options(std::string_view plugin, std::string_view options);

}  // namespace mivra
