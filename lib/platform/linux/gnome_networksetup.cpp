#include "platform/linux/gnome_networksetup.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace mivra::platform::gnome {
namespace {

constexpr std::string_view kNoteLine =
    "An asterisk (*) denotes that a network service is disabled.\n";

struct Kind {
  std::string_view getter;
  std::string_view setter;
  std::string_view state_switch;
  std::string_view schema;
};

constexpr std::array<Kind, 3> kKinds{{
    {"-getwebproxy", "-setwebproxy", "-setwebproxystate", "org.gnome.system.proxy.http"},
    {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate",
     "org.gnome.system.proxy.https"},
    {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
     "org.gnome.system.proxy.socks"},
}};

CommandOutput answer(int code, std::string out, std::string err = {}) {
  CommandOutput output;
  output.status.code = code;
  output.stdout_text = std::move(out);
  output.stderr_text = std::move(err);
  return output;
}

CommandOutput invalid_parameters() {
  return answer(1, "** Error: The parameters were not valid.\n");
}

}  // namespace

std::optional<std::string> parse_gvariant_string(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < 2) return std::nullopt;
  const char quote = text.front();
  if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
  const std::string_view body = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == quote) return std::nullopt;  // an unescaped quote ends the literal early
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    const char e = body[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        if (i + digits >= body.size()) return std::nullopt;
        std::uint32_t cp = 0;
        const auto* first = body.data() + i + 1;
        auto [ptr, ec] = std::from_chars(first, first + digits, cp, 16);
        if (ec != std::errc() || ptr != first + digits || cp > 0x10FFFF) return std::nullopt;
        append_utf8(out, static_cast<char32_t>(cp));
        i += digits;
        break;
      }
      default: out += e; break;  // \\ \' \" and any other character stand for themselves
    }
  }
  return out;
}

std::string gvariant_string_literal(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

Networksetup::Networksetup(CommandRunner& runner, fs::path gsettings)
    : gsettings_(runner, std::move(gsettings)) {}

bool Networksetup::schema_present() {
  auto out = gsettings_.run({"list-keys", std::string(kProxySchema)});
  return out.ok() && out.value().status.success();
}

Result<CommandOutput> Networksetup::run(const std::vector<std::string>& args) {
  if (args.empty()) return invalid_parameters();
  const std::string& option = args[0];
  if (option == "-listallnetworkservices") return list_services();
  if (args.size() < 2) return invalid_parameters();
  if (args[1] != kServiceName) {
    return answer(1, args[1] + " is not a recognized network service.\n" +
                         "** Error: The parameters were not valid.\n");
  }
  if (option == "-setproxybypassdomains" && args.size() > 2) {
    return set_bypass_domains(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  for (const Kind& kind : kKinds) {
    if (option == kind.getter && args.size() == 2) return get_proxy(kind.schema);
    if (option == kind.setter && args.size() == 4) return set_proxy(kind.schema, args[2], args[3]);
    if (option == kind.state_switch && args.size() == 3) {
      return set_proxy_state(kind.schema, args[2]);
    }
  }
  return invalid_parameters();
}

Result<CommandOutput> Networksetup::list_services() {
  std::string out(kNoteLine);
  if (schema_present()) {
    out += kServiceName;
    out += '\n';
  }
  return answer(0, std::move(out));
}

Result<CommandOutput> Networksetup::get_proxy(std::string_view schema) {
  auto mode = gsettings_.get(kProxySchema, "mode");
  if (!mode.ok()) return answer(1, {}, mode.error() + "\n");
  auto host_text = gsettings_.get(schema, "host");
  if (!host_text.ok()) return answer(1, {}, host_text.error() + "\n");
  auto port_text = gsettings_.get(schema, "port");
  if (!port_text.ok()) return answer(1, {}, port_text.error() + "\n");
  const std::string host = parse_gvariant_string(host_text.value()).value_or("");
  const std::uint16_t port = parse_port_number(port_text.value()).value_or(0);
  const bool enabled =
      parse_gvariant_string(mode.value()) == "manual" && !host.empty() && port != 0;
  return answer(0, std::string("Enabled: ") + (enabled ? "Yes" : "No") + "\nServer: " + host +
                       "\nPort: " + std::to_string(port) + "\nAuthenticated Proxy Enabled: 0\n");
}

Result<CommandOutput> Networksetup::set_proxy(std::string_view schema, const std::string& host,
                                              const std::string& port) {
  const auto port_number = parse_port_number(port);
  if (!port_number) return invalid_parameters();
  Status done = gsettings_.set(schema, "host", gvariant_string_literal(host));
  if (done.ok()) done = gsettings_.set(schema, "port", std::to_string(*port_number));
  if (done.ok()) done = gsettings_.set(kProxySchema, "mode", "'manual'");
  if (!done.ok()) return answer(1, {}, done.error() + "\n");
  return answer(0, {});
}

Result<bool> Networksetup::any_kind_configured() {
  for (const Kind& kind : kKinds) {
    auto host = gsettings_.get(kind.schema, "host");
    if (!host.ok()) return Error{host.error()};
    auto port = gsettings_.get(kind.schema, "port");
    if (!port.ok()) return Error{port.error()};
    if (!parse_gvariant_string(host.value()).value_or("").empty() &&
        parse_port_number(port.value()).value_or(0) != 0) {
      return true;
    }
  }
  return false;
}

Result<CommandOutput> Networksetup::set_proxy_state(std::string_view schema,
                                                    const std::string& state) {
  Status done;
  if (state == "on") {
    done = gsettings_.set(kProxySchema, "mode", "'manual'");
  } else if (state == "off") {
    done = gsettings_.set(schema, "host", "''");
    if (done.ok()) {
      auto configured = any_kind_configured();
      if (!configured.ok()) {
        done = Error{configured.error()};
      } else if (!configured.value()) {
        done = gsettings_.set(kProxySchema, "mode", "'none'");
      }
    }
  } else {
    return invalid_parameters();
  }
  if (!done.ok()) return answer(1, {}, done.error() + "\n");
  return answer(0, {});
}

Result<CommandOutput> Networksetup::set_bypass_domains(const std::vector<std::string>& domains) {
  std::string list = "[";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i > 0) list += ", ";
    list += gvariant_string_literal(domains[i]);
  }
  list += "]";
  Status done = gsettings_.set(kProxySchema, "ignore-hosts", std::move(list));
  if (!done.ok()) return answer(1, {}, done.error() + "\n");
  return answer(0, {});
}

}  // namespace mivra::platform::gnome
