#include "testing/private_network.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <cerrno>

#include "base/files.h"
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

// Puts `contents` over the file at `target` (a bind mount of a temporary file).
Status replace_system_file(const char* target, const std::string& contents) {
  char path[] = "/tmp/mivra-test-file-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return Error{"mkstemp: " + os_error_text(errno)};
  ::close(fd);
  Status written = write_file(path, contents, 0644);
  // The mount keeps the file for as long as the namespace lives.
  const bool mounted = written.ok() && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  const int mount_errno = errno;
  ::unlink(path);
  if (!written.ok()) return written;
  if (!mounted)
    return Error{std::string("mount --bind ") + target + ": " + os_error_text(mount_errno)};
  return {};
}

// Puts a hosts file naming `test_names` over /etc/hosts, and with `name_server` a resolver
// configuration naming only it over /etc/resolv.conf, seen only inside a new mount namespace.
Status map_test_names(const TestNames& test_names, const std::optional<std::string>& name_server) {
  if (::unshare(CLONE_NEWNS) != 0) return Error{"unshare(CLONE_NEWNS): " + os_error_text(errno)};
  // Mounts made here must not travel back to the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error{"mount --make-rprivate /: " + os_error_text(errno)};
  }
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& [name, address] : test_names) hosts += address + " " + name + "\n";
  if (Status mapped = replace_system_file("/etc/hosts", hosts); !mapped.ok()) return mapped;
  if (!name_server) return {};
  return replace_system_file("/etc/resolv.conf", "nameserver " + *name_server + "\n");
}

}  // namespace

Status enter_private_network(const std::vector<std::string>& test_addresses,
                             const TestNames& test_names,
                             const std::optional<std::string>& name_server) {
  if (::unshare(CLONE_NEWNET) != 0) return Error{"unshare(CLONE_NEWNET): " + os_error_text(errno)};
  if (auto up = run_tool("/usr/sbin/ip", {"link", "set", "lo", "up"}); !up.ok()) {
    return Error{up.error()};
  }
  for (const auto& address : test_addresses) {
    auto added = run_tool("/usr/sbin/ip", {"address", "add", address + "/32", "dev", "lo"});
    if (!added.ok()) return Error{added.error()};
  }
  if (test_names.empty() && !name_server) return {};
  return map_test_names(test_names, name_server);
}

Result<std::string> curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--silent", "--show-error", "--max-time", "5"};
  all.insert(all.end(), args.begin(), args.end());
  return run_tool("/usr/bin/curl", all);
}

}  // namespace mivra::testing
