#include "shell/core/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"

namespace mivra::shell {
namespace {

namespace fs = std::filesystem;

// Every file of the page build, by request path.
std::map<std::string, std::string> page_build() {
  const fs::path dist = fs::path(MIVRA_PAGE_DIR) / "dist";
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files["/" + entry.path().lexically_relative(dist).generic_string()] =
        read_file(entry.path()).value();
  }
  return files;
}

TEST(EmbeddedAssets, EveryFileOfThePageBuildDecodesToItsBytes) {
  const auto files = page_build();
  ASSERT_FALSE(files.empty());
  std::map<std::string, std::string> embedded;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_LT(asset.brotli.size(), asset.size) << asset.path;
    embedded[std::string(asset.path)] = std::move(bytes).value();
  }
  EXPECT_EQ(embedded, files);
}

TEST(EmbeddedAssets, ThePagesFilesWithTheirTypes) {
  std::map<std::string, std::string> kinds;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    const std::string path(asset.path);
    const std::string kind = path.starts_with("/assets/index-")
                                 ? "main " + path.substr(path.rfind('.'))
                             : path.starts_with("/assets/boot-")         ? "first"
                             : path.starts_with("/assets/subscription-") ? "subscription"
                             : path.starts_with("/assets/js-yaml-")      ? "yaml"
                             : path.starts_with("/assets/lang-")         ? "language"
                                                                         : path;
    kinds[kind] = asset.mime_type;
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"/index.html", "text/html"},
                                                       {"main .js", "text/javascript"},
                                                       {"main .css", "text/css"},
                                                       {"first", "text/javascript"},
                                                       {"subscription", "text/javascript"},
                                                       {"yaml", "text/javascript"},
                                                       {"language", "text/javascript"},
                                                       {"/frog-icon.png", "image/png"}}));
}

TEST(EmbeddedAssets, UnknownPathsAnswerThePageEntry) {
  for (std::string_view path : {"/", "", "/settings", "/index.htm", "/INDEX.HTML", "/assets/",
                                "/assets/../index.html", "index.html"})
    EXPECT_EQ(asset_for_path(path).path, "/index.html") << path;
  EXPECT_EQ(asset_for_path("/frog-icon.png").path, "/frog-icon.png");
  EXPECT_EQ(asset_for_path("/frog-icon.png").mime_type, "image/png");
}

TEST(EmbeddedAssets, ADamagedStreamIsAnError) {
  const EmbeddedAsset& entry = asset_for_path("/index.html");
  const EmbeddedAsset truncated{entry.path, entry.mime_type,
                                entry.brotli.first(entry.brotli.size() / 2), entry.size};
  EXPECT_EQ(decompress_asset(truncated).error(), "embedded asset /index.html is damaged");
  const EmbeddedAsset longer{entry.path, entry.mime_type, entry.brotli, entry.size + 1};
  EXPECT_FALSE(decompress_asset(longer).ok());
}

TEST(EmbeddedAssets, DecodingIntoABufferTakesOnlyOneOfTheAssetsSize) {
  const EmbeddedAsset& entry = asset_for_path("/index.html");
  std::string exact(entry.size, '\0');
  ASSERT_TRUE(decompress_asset_into(entry, exact).ok());
  EXPECT_EQ(exact, decompress_asset(entry).value());
  for (std::size_t size : {entry.size - 1, entry.size + 1}) {
    std::string other(size, '\0');
    EXPECT_EQ(decompress_asset_into(entry, other).error(), "embedded asset /index.html is damaged")
        << size;
  }
}

}  // namespace
}  // namespace mivra::shell
