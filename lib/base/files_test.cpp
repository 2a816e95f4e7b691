#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace mivra {
namespace {

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, TempSiblingNames) {
  EXPECT_EQ(temp_sibling_path("/d/session.bin", TempSibling::kReplaceExtension), "/d/session.tmp");
  EXPECT_EQ(temp_sibling_path("/d/sing-box", TempSibling::kReplaceExtension, "stage"),
            "/d/sing-box.stage");
  EXPECT_EQ(temp_sibling_path("/d/rules/chnroutes.txt", TempSibling::kAppendDownload),
            "/d/rules/chnroutes.txt.download");
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "mcp-config.json";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  ASSERT_TRUE(write_file_atomic(target, "new", 0600).ok());
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "mcp-config.tmp"));
}

TEST(Files, AtomicWriteFailureKeepsOldContents) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "session.bin";
  ASSERT_TRUE(write_file(target, "keep").ok());
  // The temporary sibling cannot be created where a directory of that name sits.
  fs::create_directory(dir.path() / "session.tmp");
  const Status st = write_file_atomic(target, "lost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target).value(), "keep");
}

// The two halves of the atomic write: the staged file replaces the target only when installed,
// and whichever half fails takes its temporary file with it.
TEST(Files, StagedFileMovesIntoPlaceOrGoes) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "adblock-hosts.txt";
  const fs::path staged = dir.path() / "adblock-hosts.download";
  ASSERT_TRUE(write_file_atomic(target, "old").ok());
  ASSERT_TRUE(stage_file(staged, "new").ok());
  EXPECT_EQ(read_file(target).value(), "old");
  ASSERT_TRUE(install_staged_file(staged, target).ok());
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_FALSE(fs::exists(staged));

  const fs::path occupied = dir.path() / "occupied";
  fs::create_directories(occupied / "inside");
  ASSERT_TRUE(stage_file(staged, "newer").ok());
  const Status installed = install_staged_file(staged, occupied);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(stage_file(dir.path() / "missing" / "x.tmp", "x").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(Files, ExclusiveCreateRefusesExisting) {
  testing::TempDir dir;
  const fs::path key = dir.path() / "vault.key";
  ASSERT_TRUE(create_file_exclusive(key, "k1", 0600).ok());
  EXPECT_EQ(mode_of(key), 0600u);
  const Status again = create_file_exclusive(key, "k2", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(key).value(), "k1");
  // Only the key is there: neither attempt left its temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, ReadCappedStopsOneByteOverTheCap) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  ASSERT_TRUE(write_file(file, std::string(100, 'x')).ok());
  EXPECT_EQ(read_file_capped(file, 100).value().size(), 100u);
  EXPECT_EQ(read_file_capped(file, 99).value().size(), 100u);
  EXPECT_EQ(read_file_capped(file, 10).value().size(), 11u);
  const auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, PrivateDirIsCreatedWithParentsAndMode0700) {
  testing::TempDir dir;
  const fs::path nested = dir.path() / "a" / "b";
  ASSERT_TRUE(make_private_dir(nested).ok());
  EXPECT_EQ(mode_of(nested), 0700u);
  ASSERT_TRUE(make_private_dir(nested).ok());  // existing is fine
  ASSERT_TRUE(write_file(dir.path() / "plain", "x").ok());
  EXPECT_FALSE(create_dir_all(dir.path() / "plain" / "sub").ok());
}

}  // namespace
}  // namespace mivra
