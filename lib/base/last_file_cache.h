#pragma once
// What was derived from the last file read at one path, kept while the file there is the same
// one: same device, inode, size and change times. Files replaced by an atomic rename get a new
// inode, so a replaced file is always read again.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mivra {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Follows links; nullopt when the file cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Thread-safe.
template <typename Value>
class LastFileCache {
 public:
  // The value `read(path)` gives, from the cache while the file is unchanged; nullptr when the
  // file cannot be examined. A value read while the file changed is answered but not kept.
  template <typename Read>
  std::shared_ptr<const Value> get(const std::filesystem::path& path, Read&& read) {
    const auto identity = file_identity(path);
    if (!identity) return nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (value_ && path_ == path && identity_ == *identity) return value_;
    }
    auto value = std::make_shared<const Value>(read(path));
    if (file_identity(path) == identity) keep(path, *identity, value);
    return value;
  }

  // Keeps a value for the file now at `path`, as when the program has just written it.
  void keep_for_current_file(const std::filesystem::path& path,
                             std::shared_ptr<const Value> value) {
    if (const auto identity = file_identity(path)) keep(path, *identity, std::move(value));
  }

 private:
  void keep(const std::filesystem::path& path, const FileIdentity& identity,
            std::shared_ptr<const Value> value) {
    const std::lock_guard lock(mutex_);
    path_ = path;
    identity_ = identity;
    value_ = std::move(value);
  }

  std::mutex mutex_;
  std::filesystem::path path_;
  FileIdentity identity_;
  std::shared_ptr<const Value> value_;
};

}  // namespace mivra
