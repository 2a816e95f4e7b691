#pragma once
// Test-side handle on the fake-sing-box executable: where it is, and the invocations it recorded.
// Tests write a control file (format in control.h), point FAKE_SING_BOX_CONTROL at it, and hand
// fake_sing_box_path() to the code under test as its core executable.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mivra::testing {

inline constexpr const char* kFakeSingBoxControlEnv = "FAKE_SING_BOX_CONTROL";

// Absolute path of the built stand-in.
std::string fake_sing_box_path();

struct FakeSingBoxInvocation {
  std::vector<std::string> argv;  // argv[0] included
  std::string cwd;
  int pid = 0;
  nlohmann::json
      config;  // the configuration file as it was when the stand-in started; null if unreadable
  // Permission bits of the configuration file and of the file standard output went to (-1: none
  // or not a regular file).
  int config_mode = -1;
  int stdout_mode = -1;
};

// Every invocation recorded in `record_dir` but the `skip` oldest, oldest first. Only the records
// returned are read, so a caller that waits for a new one reads little however many came before.
std::vector<FakeSingBoxInvocation> fake_sing_box_invocations(const std::string& record_dir,
                                                             std::size_t skip = 0);

}  // namespace mivra::testing
