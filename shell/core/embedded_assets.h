#pragma once
// The page, compiled into the program: every file of the page build (ui/dist) under its request
// path, with its MIME type and its bytes compressed with Brotli. The table is generated at build
// time right after the page is built, so it always holds the current page.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mivra::shell {

struct EmbeddedAsset {
  std::string_view path;  // the request path, beginning "/"
  std::string_view mime_type;
  std::span<const unsigned char> brotli;
  std::size_t size;  // the decompressed length
};

// The page's own origin: the scheme the window serves the page from and its host.
inline constexpr char kAppScheme[] = "mivra";
inline constexpr char kAppHost[] = "app.invalid";
inline constexpr std::string_view kPageEntryPath = "/index.html";

// Every asset, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The asset at this path; the page's entry for a path not in the table.
const EmbeddedAsset& asset_for_path(std::string_view path);

// The asset's bytes.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);
// The asset's bytes written into `out`, which holds exactly `asset.size` bytes: a caller that
// hands the bytes on in a buffer of its own decodes straight into it.
Status decompress_asset_into(const EmbeddedAsset& asset, std::span<char> out);

}  // namespace mivra::shell
