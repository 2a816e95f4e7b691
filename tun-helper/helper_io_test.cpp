#include "helper_io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/root_tests.h"

namespace tun_helper {
namespace {

namespace fs = std::filesystem;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  void close_read() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  ~Pipe() {
    close_write();
    close_read();
  }
};

TEST(ReadExactFd, NeedsEveryByteBeforeTheEnd) {
  struct Case {
    std::string written;
    size_t wanted;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"abcd", 4, true}, {"abcdef", 4, true}, {"abc", 4, false}, {"", 4, false}, {"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written.size() << " of " << c.wanted);
    Pipe p;
    ASSERT_EQ(write_all_fd(p.write_end, c.written.data(), c.written.size()), 0);
    p.close_write();
    std::string buffer(c.wanted, '\0');
    ASSERT_EQ(read_exact_fd(p.read_end, buffer.data(), c.wanted), c.ok ? 0 : -1);
    if (c.ok) {
      EXPECT_EQ(buffer, c.written.substr(0, c.wanted));
    }
  }
}

TEST(ReadExactFd, CollectsBytesArrivingInPieces) {
  Pipe p;
  const std::string text(100000, 'x');  // more than a pipe holds at once
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (size_t at = 0; at < text.size(); at += 777) {
      if (write_all_fd(p.write_end, text.data() + at, std::min<size_t>(777, text.size() - at)) != 0)
        _exit(1);
    }
    _exit(0);
  }
  p.close_write();
  std::string buffer(text.size(), '\0');
  EXPECT_EQ(read_exact_fd(p.read_end, buffer.data(), buffer.size()), 0);
  EXPECT_EQ(buffer, text);
  int status = 0;
  waitpid(writer, &status, 0);
}

TEST(WriteAllFd, ReportsAWriteError) {
  Pipe p;
  p.close_read();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all_fd(p.write_end, "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
}

class RootFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) SKIP_OR_FAIL_ROOT_TEST("root-owned files need root");
    char dir_template[] = "/tmp/tun-helper-io-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string write_file(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = (dir_ / name).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write_all_fd(fd, content.data(), content.size()), 0);
    close(fd);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  fs::path dir_;
};

TEST_F(RootFiles, ReadSmallRootFileTakesOneBoundedRead) {
  char buffer[8];
  EXPECT_EQ(read_small_root_file(write_file("short", "501\n", 0600).c_str(), buffer, sizeof buffer),
            4);
  EXPECT_STREQ(buffer, "501\n");
  EXPECT_EQ(
      read_small_root_file(write_file("long", "123456789", 0600).c_str(), buffer, sizeof buffer),
      7);
  EXPECT_STREQ(buffer, "1234567");
  EXPECT_EQ(read_small_root_file(write_file("empty", "", 0600).c_str(), buffer, sizeof buffer), -1);
  EXPECT_EQ(read_small_root_file(write_file("group", "501", 0620).c_str(), buffer, sizeof buffer),
            -1);
  const std::string target = write_file("target", "501", 0600);
  fs::create_symlink(target, dir_ / "link");
  EXPECT_EQ(read_small_root_file((dir_ / "link").c_str(), buffer, sizeof buffer), -1);
  EXPECT_EQ(read_small_root_file((dir_ / "missing").c_str(), buffer, sizeof buffer), -1);
  const std::string user_file = write_file("user", "501", 0600);
  ASSERT_EQ(chown(user_file.c_str(), 501, 501), 0);
  EXPECT_EQ(read_small_root_file(user_file.c_str(), buffer, sizeof buffer), -1);
}

TEST_F(RootFiles, VerifyRootDirLooksAtTheLinkItself) {
  fs::create_directory(dir_ / "good");
  chmod((dir_ / "good").c_str(), 0755);
  fs::create_directory_symlink(dir_ / "good", dir_ / "link");
  EXPECT_EQ(verify_root_dir((dir_ / "good").c_str()), 0);
  EXPECT_EQ(verify_root_dir((dir_ / "link").c_str()), -1);
  EXPECT_EQ(verify_root_dir((dir_ / "missing").c_str()), -1);
  EXPECT_EQ(verify_root_dir(write_file("file", "x", 0755).c_str()), -1);
}

}  // namespace
}  // namespace tun_helper
