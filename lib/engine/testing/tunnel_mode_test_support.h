#pragma once
// Test support for the helper checks: a stand-in helper executable (a shell script that counts
// its "--verify" runs and exits with a chosen status, and refuses every "--run-stdin" run as a
// helper without its rights would, counting those too) installed with a chosen mode and owner.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "engine/tunnel_mode.h"
#include "testing/root_tests.h"

namespace mivra {

class FakeHelper {
 public:
  FakeHelper(std::filesystem::path install_dir, int verify_exit)
      : dir_(std::move(install_dir)), verify_exit_(verify_exit) {}

  std::filesystem::path path() const { return dir_ / kTunHelperName; }
  std::filesystem::path marker() const { return dir_.parent_path() / "verify-runs"; }
  std::filesystem::path run_marker() const { return dir_.parent_path() / "tunnel-runs"; }

  // Writes the script, then sets the owner and the mode (chown clears set-user-ID bits, so the
  // mode comes last).
  void install(mode_t mode, uid_t owner) {
    std::filesystem::create_directories(dir_);
    std::filesystem::remove(path());
    ASSERT_TRUE(write_file(path(), script()).ok());
    ASSERT_EQ(::chown(path().c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
  }

  std::string script() const {
    return "#!/bin/sh\n[ \"$1\" = --run-stdin ] && { echo run >> '" + run_marker().string() +
           "'; echo 'mivra-tun-helper: refused by the test helper' >&2; exit 12; }\n"
           "[ \"$1\" = --verify ] && echo run >> '" +
           marker().string() + "'\nexit " + std::to_string(verify_exit_) + "\n";
  }

  int verify_runs() const { return lines_in(marker()); }
  int tunnel_runs() const { return lines_in(run_marker()); }

 private:
  static int lines_in(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text.ok()) return 0;
    int runs = 0;
    for (char c : text.value()) runs += c == '\n';
    return runs;
  }

  std::filesystem::path dir_;
  int verify_exit_;
};

}  // namespace mivra
