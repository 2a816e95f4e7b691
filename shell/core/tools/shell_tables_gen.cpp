// Writes the shell's compiled-in tables as C++ sources, at build time:
//   shell_tables_gen commands <ui/commands.json> <out.cpp>   the command and event table
//   shell_tables_gen assets <ui/dist> <out.cpp>              the page files, Brotli-compressed
// A source is rewritten only when its text changes, so an unchanged table compiles once.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using mivra::Json;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A C++ string literal holding exactly `text`.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string read_or_fail(const fs::path& path) {
  auto text = mivra::read_file(path);
  if (!text.ok()) fail(path.string() + ": " + text.error());
  return std::move(text).value();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  if (auto old = mivra::read_file(path); old.ok() && old.value() == text) return;
  if (auto written = mivra::write_file_atomic(path, text); !written.ok())
    fail(path.string() + ": " + written.error());
}

const std::map<std::string, std::string>& arg_types() {
  static const std::map<std::string, std::string> types = {
      {"text", "kText"}, {"bool", "kBool"}, {"array", "kArray"}, {"text_array", "kTextArray"},
      {"u16", "kU16"},   {"u64", "kU64"},   {"any", "kAny"},     {"permissions", "kPermissions"},
  };
  return types;
}

const Json& member(const Json& object, const char* key, Json::value_t type,
                   const std::string& where) {
  if (!object.is_object() || !object.contains(key) || object[key].type() != type)
    fail(where + ": \"" + key + "\" is missing or of the wrong type");
  return object[key];
}

std::string command_table_source(const Json& doc) {
  const Json& declared = member(doc, "types", Json::value_t::object, "commands.json");
  std::ostringstream arrays;
  std::ostringstream rows;
  int index = 0;
  for (const Json& command : member(doc, "commands", Json::value_t::array, "commands.json")) {
    const std::string name = member(command, "name", Json::value_t::string, "command");
    const std::string kind = member(command, "kind", Json::value_t::string, name);
    if (kind != "sync" && kind != "async") fail(name + ": unknown kind " + kind);
    std::string args_ref = "{}";
    const Json& args = member(command, "args", Json::value_t::array, name);
    if (!args.empty()) {
      const std::string array = "kArgs" + std::to_string(index);
      arrays << "constexpr ArgSpec " << array << "[] = {\n";
      for (const Json& arg : args) {
        const std::string key = member(arg, "key", Json::value_t::string, name);
        const std::string type = member(arg, "type", Json::value_t::string, name + "." + key);
        const auto known = arg_types().find(type);
        if (known == arg_types().end() || !declared.contains(type))
          fail(name + "." + key + ": unknown type " + type);
        const bool optional = arg.value("optional", false);
        arrays << "    {" << literal(key) << ", ArgType::" << known->second << ", "
               << (optional ? "true" : "false") << "},\n";
      }
      arrays << "};\n";
      args_ref = array;
    }
    rows << "    {" << literal(name) << ", CommandKind::" << (kind == "sync" ? "kSync" : "kAsync")
         << ", " << args_ref << "},\n";
    ++index;
  }
  std::ostringstream events;
  index = 0;
  for (const Json& event : member(doc, "events", Json::value_t::array, "commands.json")) {
    const std::string name = member(event, "name", Json::value_t::string, "event");
    std::string keys_ref = "{}";
    const Json& payload = member(event, "payload", Json::value_t::array, name);
    if (!payload.empty()) {
      keys_ref = "kPayload" + std::to_string(index);
      arrays << "constexpr std::string_view " << keys_ref << "[] = {";
      for (const Json& key : payload) {
        if (!key.is_string()) fail(name + ": payload keys must be strings");
        arrays << literal(key.get<std::string>()) << ", ";
      }
      arrays << "};\n";
    }
    events << "    {" << literal(name) << ", " << keys_ref << "},\n";
    ++index;
  }
  std::ostringstream out;
  out << "// Generated from ui/commands.json by shell_tables_gen; do not edit.\n"
      << "#include \"shell/core/command_table.h\"\n\n"
      << "namespace mivra::shell {\nnamespace {\n\n"
      << arrays.str() << "\nconstexpr CommandSpec kCommands[] = {\n"
      << rows.str() << "};\n\n"
      << "constexpr EventSpec kEvents[] = {\n"
      << events.str() << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const CommandSpec> command_table() { return kCommands; }\n"
      << "std::span<const EventSpec> event_table() { return kEvents; }\n\n"
      << "}  // namespace mivra::shell\n";
  return out.str();
}

std::string mime_type(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".json", "application/json"}, {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
  };
  const auto found = types.find(file.extension().string());
  return found == types.end() ? "application/octet-stream" : found->second;
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE)
    fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string asset_table_source(const fs::path& dist) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const fs::path& file : files)
    keyed.emplace_back("/" + file.lexically_relative(dist).generic_string(), file);
  std::sort(keyed.begin(), keyed.end());
  if (std::none_of(keyed.begin(), keyed.end(),
                   [](const auto& k) { return k.first == "/index.html"; }))
    fail(dist.string() + " holds no index.html: build the page first");

  std::ostringstream arrays;
  std::ostringstream rows;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const std::string bytes = read_or_fail(keyed[i].second);
    const std::string packed = brotli(bytes);
    arrays << "constexpr unsigned char kAsset" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) arrays << "\n   ";
      arrays << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
    }
    arrays << "\n};\n";
    rows << "    {" << literal(keyed[i].first) << ", " << literal(mime_type(keyed[i].second))
         << ", kAsset" << i << ", " << bytes.size() << "},\n";
  }
  std::ostringstream out;
  out << "// Generated from the page build (ui/dist) by shell_tables_gen; do not edit.\n"
      << "#include \"shell/core/embedded_assets.h\"\n\n"
      << "namespace mivra::shell {\nnamespace {\n\n"
      << arrays.str() << "\nconstexpr EmbeddedAsset kAssets[] = {\n"
      << rows.str() << "};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
      << "}  // namespace mivra::shell\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "commands") {
      const auto doc = mivra::parse_json(read_or_fail(args[1]));
      if (!doc) fail(args[1] + ": not JSON");
      write_if_changed(args[2], command_table_source(*doc));
    } else if (args.size() == 3 && args[0] == "assets") {
      write_if_changed(args[2], asset_table_source(args[1]));
    } else {
      fail("usage: shell_tables_gen commands|assets <input> <out.cpp>");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell_tables_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
