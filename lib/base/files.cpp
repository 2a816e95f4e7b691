#include "base/files.h"

#include <algorithm>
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

// Flushes a folder so a rename in it survives a power cut. Best effort: the rename has happened
// by then, and a file system that cannot flush a folder keeps the new name all the same.
void sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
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

Status stage_file(const fs::path& temp, std::string_view bytes, mode_t mode,
                  Durability durability) {
  Status written = write_open_file(O_CREAT | O_TRUNC, temp, bytes, mode,
                                   /*sync=*/durability == Durability::kSynced);
  if (!written.ok()) remove_file_quietly(temp);
  return written;
}

Status install_staged_file(const fs::path& temp, const fs::path& target, Durability durability) {
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Status failed = Error{last_os_error_text()};
    remove_file_quietly(temp);
    return failed;
  }
  if (durability == Durability::kSynced) sync_folder(target.parent_path());
  return {};
}

Status replace_file_atomic(const fs::path& target, const fs::path& temp, std::string_view bytes,
                           mode_t mode, Durability durability) {
  if (Status staged = stage_file(temp, bytes, mode, durability); !staged.ok()) return staged;
  return install_staged_file(temp, target, durability);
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
  return write_file_atomic(target, bytes, kPrivateFileMode, durability);
}

Status write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_open_file(O_CREAT | O_TRUNC, path, bytes, mode, /*sync=*/false);
}

Status create_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode) {
  // Written whole under a name of its own, then linked to `path`, which fails when that name is
  // taken: a crash never leaves a short file under it, and concurrent creators never share a temp.
  std::string temp = path.string() + "-XXXXXX.tmp";
  UniqueFd fd(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return Error{last_os_error_text()};
  Status done = write_all(fd.get(), bytes);
  if (done.ok() && ::fchmod(fd.get(), mode) != 0) done = Error{last_os_error_text()};
  if (done.ok() && ::fsync(fd.get()) != 0) done = Error{last_os_error_text()};
  if (done.ok()) done = fd.close();
  if (done.ok() && ::link(temp.c_str(), path.c_str()) != 0) done = Error{last_os_error_text()};
  remove_file_quietly(temp);
  if (done.ok()) sync_folder(path.parent_path());
  return done;
}

Result<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{last_os_error_text()};
  // Read straight into the result, sized for the file as it is now plus one byte that tells
  // whether it grew meanwhile; the size of special files is no guide, so it only sets the start.
  constexpr std::size_t kFirstRead = 65536;
  struct stat info {};
  const std::size_t cap = max_bytes + 1;
  std::size_t room = kFirstRead;
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    room = std::max(room, static_cast<std::size_t>(info.st_size) + 1);
  }
  std::string out;
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, std::max(room, 2 * out.size())));
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{last_os_error_text()};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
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

fs::path corrupt_copy_path(const fs::path& path) {
  fs::path copy = path;
  copy += ".corrupt";
  return copy;
}

void keep_corrupt_copy(const fs::path& path, std::string_view bytes) {
  (void)write_private_file_atomic(corrupt_copy_path(path), bytes);
}

}  // namespace mivra
