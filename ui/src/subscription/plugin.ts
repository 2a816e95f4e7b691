// Shadowsocks plugins the core runs itself, in the option-string form it reads
// ("name" then "key=value;flag;..."), limited to the options each plugin may take.
// No option names a file or carries a certificate.
import { skip } from "./skip.ts";

export type PluginOption = [key: string, value: string | null];

const OPTION_RULES: Record<string, Record<string, (value: string | null) => boolean>> = {
  "obfs-local": {
    obfs: (v) => v === "http" || v === "tls",
    "obfs-host": (v) => v !== null,
  },
  "v2ray-plugin": {
    mode: (v) => v === "websocket" || v === "quic",
    host: (v) => v !== null,
    path: (v) => v !== null,
    tls: (v) => v === null,
    mux: (v) => v !== null && /^\d{1,4}$/.test(v),
  },
};

// The names plugins go by in links and Clash files, for the ones the core has.
const PLUGIN_NAMES: Record<string, string> = {
  "obfs-local": "obfs-local",
  "simple-obfs": "obfs-local",
  obfs: "obfs-local",
  "v2ray-plugin": "v2ray-plugin",
};

// "a=1;b;c=x\;y" -> [["a","1"],["b",null],["c","x;y"]]; a backslash keeps the next character.
export function parsePluginOptions(text: string): PluginOption[] {
  const options: PluginOption[] = [];
  let key = "";
  let value: string | null = null;
  const flush = () => {
    if (key || value !== null) options.push([key, value]);
    key = "";
    value = null;
  };
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === "\\" && i + 1 < text.length) {
      i++;
      if (value === null) key += text[i];
      else value += text[i];
    } else if (ch === ";") {
      flush();
    } else if (ch === "=" && value === null) {
      value = "";
    } else if (value === null) {
      key += ch;
    } else {
      value += ch;
    }
  }
  flush();
  return options;
}

const escapeOption = (s: string) => s.replace(/[\\;=]/g, (ch) => `\\${ch}`);

function formatPluginOptions(options: PluginOption[]): string {
  return options.map(([k, v]) => (v === null ? escapeOption(k) : `${escapeOption(k)}=${escapeOption(v)}`)).join(";");
}

// The allowed options of a plugin the core has, in their order; `invalid` lists the allowed
// keys whose value the plugin would refuse.
function allowedOptions(plugin: string, options: PluginOption[]): { kept: PluginOption[]; invalid: string[] } {
  const rules = OPTION_RULES[plugin] ?? {};
  const kept: PluginOption[] = [];
  const invalid: string[] = [];
  for (const [key, value] of options) {
    const rule = rules[key];
    if (!rule) continue;
    if (rule(value)) kept.push([key, value]);
    else invalid.push(key);
  }
  // v2ray-plugin always runs its QUIC mode over TLS.
  if (
    plugin === "v2ray-plugin" &&
    kept.some(([k, v]) => k === "mode" && v === "quic") &&
    !kept.some(([k]) => k === "tls")
  ) {
    kept.push(["tls", null]);
  }
  return { kept, invalid };
}

// The option string the sanitiser lets through for a plugin: allowed options only.
export function sanitizePluginOptions(plugin: string, text: string): string {
  return formatPluginOptions(allowedOptions(plugin, parsePluginOptions(text)).kept);
}

// A node's plugin as the core names it, with its allowed options; a plugin the core lacks,
// or a mode it cannot run, leaves the node out.
export function pluginFields(name: string, options: PluginOption[]): { plugin: string; plugin_opts: string } {
  const plugin = PLUGIN_NAMES[name.trim().toLowerCase()];
  if (!plugin) throw skip("plugin", name);
  const { kept, invalid } = allowedOptions(plugin, options);
  if (invalid.includes("obfs") || invalid.includes("mode")) throw skip("plugin", `${name} ${invalid.join(",")}`);
  return { plugin, plugin_opts: formatPluginOptions(kept) };
}
