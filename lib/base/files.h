#pragma once
// File helpers. What survives a crash: the atomic writer (`replace_file_atomic` and the shorthands
// over it) either leaves the old contents or the new ones, never a mixture: the bytes go to a
// sibling in the same folder, are flushed to disk, then renamed over the target, and the folder is
// flushed so the rename itself survives a power cut. A failed write removes the sibling and leaves
// the target as it was. Every file the program keeps goes through it. Files written in place
// (`write_file`) may be cut short by a crash: only for files nothing reads back after a restart.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace mivra {

namespace fs = std::filesystem;

// Files that hold credentials, or a core's output that may quote them, are readable by this user
// only.
inline constexpr mode_t kPrivateFileMode = 0600;

// How the temporary sibling of an atomic write is named.
enum class TempSibling {
  kReplaceExtension,  // "session.bin" -> "session.tmp" ("stage" for the staged executable, ...)
  kAppendDownload,    // "chnroutes.txt" -> "chnroutes.txt.download"
};

// The sibling path for an atomic write: `path` with its extension replaced by `extension`
// (kReplaceExtension), or with ".download" appended.
fs::path temp_sibling_path(const fs::path& path, TempSibling kind,
                           std::string_view extension = "tmp");

// Whether an atomic write waits for the bytes to reach the disk before the rename. Unsynced
// still never leaves a mixture; after a power cut the file may hold the previous contents.
enum class Durability { kSynced, kUnsynced };

// Writes `bytes` to `temp`, fsyncs (kSynced), sets `mode` (when not 0) and renames over `target`.
// The temporary file is removed on failure. Errors are OS error texts.
// Equivalent to `stage_file` then `install_staged_file`.
Status replace_file_atomic(const fs::path& target, const fs::path& temp, std::string_view bytes,
                           mode_t mode = 0, Durability durability = Durability::kSynced);
// Shorthand: the temp sibling with the extension replaced by "tmp".
Status write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode = 0,
                         Durability durability = Durability::kSynced);

// The two halves of the atomic writer, for a caller that has work to do between them (keeping the
// file being replaced, say). `stage_file` writes `temp` (created or truncated), flushes it
// (kSynced) and sets `mode` (when not 0); `install_staged_file` renames it over `target`. Each
// removes `temp` when it fails; a failed rename leaves `target` untouched.
Status stage_file(const fs::path& temp, std::string_view bytes, mode_t mode = 0,
                  Durability durability = Durability::kSynced);
Status install_staged_file(const fs::path& temp, const fs::path& target,
                           Durability durability = Durability::kSynced);

// A file only this user may read: missing parent directories are created with mode 0700
// (existing ones keep theirs), then the bytes replace `target` atomically with mode 0600.
Status write_private_file_atomic(const fs::path& target, std::string_view bytes,
                                 Durability durability = Durability::kSynced);

// Creates or truncates and writes in place (O_CLOEXEC). `mode` applies on creation and, when not 0,
// is set afterwards as well.
Status write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0);
// Creates a new file exclusively with `mode`: written and flushed under a unique "*.tmp" sibling,
// then linked to `path`, so the name only ever holds the whole contents. Fails with EEXIST's text
// when it is already there.
Status create_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode);

Result<std::string> read_file(const fs::path& path);
// Reads at most `max_bytes + 1` bytes, so callers can tell "over the cap" without reading it all.
Result<std::string> read_file_capped(const fs::path& path, std::size_t max_bytes);

// Creates the directory and every missing parent; existing is fine. OS error text on failure.
Status create_dir_all(const fs::path& path);
// Creates the directory (and parents) and sets mode 0700.
Status make_private_dir(const fs::path& path);

// Removes a file, ignoring "not found" and every other failure.
void remove_file_quietly(const fs::path& path);

// The name a file that does not read is kept under: "<name>.corrupt" beside it.
fs::path corrupt_copy_path(const fs::path& path);
// Keeps `bytes`, the contents of `path` that did not read, under `corrupt_copy_path` (private,
// replacing an older copy) before a reader falls back to a default that a later save writes over
// them. A failure to keep the copy is ignored: the reader goes on with its default.
void keep_corrupt_copy(const fs::path& path, std::string_view bytes);


}  // namespace mivra
