#pragma once
// The tunnel helper installed for real inside a root directory of a test's own (tests that run
// as root in a network namespace of their own), so the engine can start TUN mode through it.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/process.h"
#include "engine/tunnel_mode.h"

namespace mivra::engine_test {

namespace fs = std::filesystem;

// How the engine's child relates to the tunnel helper.
enum class HelperReach {
  // As for a desktop user's client, which cannot signal the set-user-ID root helper: the child
  // is a script that stays the helper's parent and takes any kill in its place.
  kShielded,
  // As for a client running as root: the child is the helper itself.
  kHelperIsTheChild,
};

// The tunnel helper's fixed installation, laid out inside a root directory of the test's own:
// the helper and the real core as root-owned files, the core's digest, a device directory with
// the null device and the TUN device. The engine reaches the helper through a site whose
// "mivra-tun-helper" starts the real one inside that root.
class ChrootedHelper {
 public:
  // `helper_binary` and `core` are the built tunnel helper and the real sing-box.
  ChrootedHelper(const fs::path& top, HelperReach reach, fs::path helper_binary, fs::path core)
      : root_(top / "root"),
        site_dir_(top / "site"),
        reach_(reach),
        helper_binary_(std::move(helper_binary)),
        core_(std::move(core)) {}

  // An error text when this machine cannot give the tunnel a device.
  Status install() {
    const fs::path install = root_ / "Library/Application Support/MIVRA";
    fs::create_directories(install);
    fs::create_directories(root_ / "dev/net");
    // The core inside resolves the nodes' names as the one outside does.
    fs::create_directories(root_ / "etc");
    fs::copy_file("/etc/hosts", root_ / "etc/hosts");
    for (fs::path dir = install; dir != root_.parent_path(); dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
    if (::mknod((root_ / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        ::mknod((root_ / "dev/net/tun").c_str(), S_IFCHR | 0600, makedev(10, 200)) != 0) {
      return Error{"cannot make device nodes: " + last_os_error_text()};
    }
    fs::copy_file(helper_binary_, install / "mivra-tun-helper");
    ::chmod((install / "mivra-tun-helper").c_str(), 04755);
    fs::copy_file(core_, install / "sing-box");
    ::chmod((install / "sing-box").c_str(), 0755);
    auto digest = compute_file_sha256_hex(install / "sing-box");
    if (!digest.ok()) return Error{digest.error()};
    auto digest_written = write_file(install / "sing-box.sha256", digest.value() + "\n");
    if (!digest_written.ok()) return digest_written;
    ::chmod((install / "sing-box.sha256").c_str(), 0600);
    fs::create_directories(site_dir_);
    const fs::path entry = site_dir_ / kTunHelperName;
    const std::string launch = reach_ == HelperReach::kHelperIsTheChild ? "exec " : "";
    const std::string script = "#!/bin/sh\n" + launch + "/usr/sbin/chroot '" + root_.string() +
                               "' '/Library/Application Support/MIVRA/mivra-tun-helper' \"$@\"\n";
    if (auto written = write_file(entry, script); !written.ok()) return written;
    ::chmod(entry.c_str(), 04755);
    return {};
  }

  TunHelperSite site() const { return TunHelperSite{site_dir_, system_command_runner()}; }
  fs::path runtime_config() const {
    return root_ / "Library/Application Support/MIVRA/runtime/connection.json";
  }
  // Whether a process still runs the installed core.
  bool core_running() const {
    const fs::path core = root_ / "Library/Application Support/MIVRA/sing-box";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == core) return true;
    }
    return false;
  }

 private:
  fs::path root_;
  fs::path site_dir_;
  HelperReach reach_;
  fs::path helper_binary_;
  fs::path core_;
};

}  // namespace mivra::engine_test
