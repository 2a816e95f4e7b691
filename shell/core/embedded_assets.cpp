#include "shell/core/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "mcp/service/request_guard.h"

namespace mivra::shell {

// The agent service admits the page's requests by comparing the Origin with this exact text.
static_assert(kWebViewOrigin.substr(0, sizeof kAppScheme - 1) == kAppScheme &&
              kWebViewOrigin.substr(sizeof kAppScheme - 1, 3) == "://" &&
              kWebViewOrigin.substr(sizeof kAppScheme + 2) == kAppHost);

const EmbeddedAsset& asset_for_path(std::string_view path) {
  const auto assets = embedded_assets();
  const auto by_path = [](const EmbeddedAsset& asset, std::string_view p) {
    return asset.path < p;
  };
  const auto found = std::lower_bound(assets.begin(), assets.end(), path, by_path);
  if (found != assets.end() && found->path == path) return *found;
  return *std::lower_bound(assets.begin(), assets.end(), kPageEntryPath, by_path);
}

Status decompress_asset_into(const EmbeddedAsset& asset, std::span<char> out) {
  std::size_t size = out.size();
  if (size != asset.size ||
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size)
    return Error{"embedded asset " + std::string(asset.path) + " is damaged"};
  return Status::success();
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  if (Status decoded = decompress_asset_into(asset, bytes); !decoded.ok())
    return Error{decoded.error()};
  return bytes;
}

}  // namespace mivra::shell
