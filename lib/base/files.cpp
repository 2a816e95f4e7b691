#include "base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace mivra {
namespace {

// Writes everything, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{last_os_error_text()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_open_file(int flags, const fs::path& path, std::string_view bytes, mode_t mode,
                       bool sync) {
  UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode == 0 ? 0666 : mode));
  if (fd.get() < 0) return Error{last_os_error_text()};
  if (auto st = write_all(fd.get(), bytes); !st.ok()) return st;
  if (mode != 0 && ::fchmod(fd.get(), mode) != 0) return Error{last_os_error_text()};
  if (sync && ::fsync(fd.get()) != 0) return Error{last_os_error_text()};
  return fd.close();
}

}  // namespace

fs::path temp_sibling_path(const fs::path& path, TempSibling kind, std::string_view extension) {
  if (kind == TempSibling::kAppendDownload) {
    fs::path out = path;
    out += ".download";
    return out;
  }
  fs::path out = path;
  out.replace_extension(std::string(extension));
  return out;
}

Status replace_file_atomic(const fs::path& target, const fs::path& temp, std::string_view bytes,
                           mode_t mode, Durability durability) {
  Status written = write_open_file(O_CREAT | O_TRUNC, temp, bytes, mode,
                                   /*sync=*/durability == Durability::kSynced);
  if (!written.ok()) {
    remove_file_quietly(temp);
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Status failed = Error{last_os_error_text()};
    remove_file_quietly(temp);
    return failed;
  }
  return {};
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                         Durability durability) {
  return replace_file_atomic(target, temp_sibling_path(target, TempSibling::kReplaceExtension),
                             bytes, mode, durability);
}

Status write_private_file_atomic(const fs::path& target, std::string_view bytes,
                                 Durability durability) {
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    // Walk down from the root so each directory this call makes is private from the start.
    fs::path partial;
    for (const fs::path& part : parent) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{last_os_error_text()};
      }
    }
  }
  return write_file_atomic(target, bytes, 0600, durability);
}

Status write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_open_file(O_CREAT | O_TRUNC, path, bytes, mode, /*sync=*/false);
}

Status create_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error{last_os_error_text()};
  Status done = write_all(fd.get(), bytes);
  if (done.ok() && ::fchmod(fd.get(), mode) != 0) done = Error{last_os_error_text()};
  if (done.ok() && ::fsync(fd.get()) != 0) done = Error{last_os_error_text()};
  if (done.ok()) done = fd.close();
  if (!done.ok()) remove_file_quietly(path);
  return done;
}

Result<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{last_os_error_text()};
  std::string out;
  char buffer[65536];
  while (out.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{last_os_error_text()};
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  return read_file_capped(path, static_cast<std::size_t>(-1) - 1);
}

Status create_dir_all(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return {};
}

Status make_private_dir(const fs::path& path) {
  if (auto st = create_dir_all(path); !st.ok()) return st;
  if (::chmod(path.c_str(), 0700) != 0) return Error{last_os_error_text()};
  return {};
}

void remove_file_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace mivra
