#include "testing/private_network.h"

#include <sched.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/process.h"

namespace mivra::testing {
namespace {

// Its standard output, or its error output when it fails.
Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  CommandRequest request;
  request.program = program;
  request.args = args;
  request.timeout = std::chrono::seconds(10);
  auto ran = system_command_runner().run(request);
  if (!ran.ok()) return Error{program + ": " + ran.error()};
  if (!ran.value().status.success()) return Error{program + ": " + ran.value().stderr_text};
  return ran.value().stdout_text;
}

}  // namespace

Status enter_private_network(const std::vector<std::string>& test_addresses) {
  if (::unshare(CLONE_NEWNET) != 0) return Error{"unshare(CLONE_NEWNET): " + os_error_text(errno)};
  if (auto up = run_tool("/usr/sbin/ip", {"link", "set", "lo", "up"}); !up.ok()) {
    return Error{up.error()};
  }
  for (const auto& address : test_addresses) {
    auto added = run_tool("/usr/sbin/ip", {"address", "add", address + "/32", "dev", "lo"});
    if (!added.ok()) return Error{added.error()};
  }
  return {};
}

Result<std::string> curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--silent", "--show-error", "--max-time", "5"};
  all.insert(all.end(), args.begin(), args.end());
  return run_tool("/usr/bin/curl", all);
}

}  // namespace mivra::testing
