// How far a file write goes before it counts as done: to the system's
// cache, or to the disk. Kept apart from platform.h for the few callers
// that choose.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace kes::platform {

// Whether a write waits for its bytes to reach the disk.
enum class Sync {
  disk,   // flushed to the disk before the rename
  cache,  // left to the system's cache: still whole and atomic while the
          // system runs, but a crash of the system may lose it or leave a
          // damaged file; only for files that can be rebuilt from others.
          // On Linux such a file keeps its version before last beside it,
          // under the hidden name ".<name>.spare", and each write goes into
          // that one, which then trades places with the file
};

// writeFileAtomic (platform.h) with the flush chosen: `Sync::disk` is what
// the two-argument form does.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, Sync sync);

// Creates the file `path`, which must not exist yet, owner-only, with
// `data` flushed to the disk: for a file written once under a name of its
// own, which needs no temporary name to appear whole. On failure nothing
// is left at `path`. A crash of the system during the write may leave it
// short, so callers rely on it only once this has answered.
Status writeNewFile(const std::filesystem::path& path, std::string_view data);

// Flushes to the disk what was written to the file `path`; for a folder on
// Linux, its entries (new names and renames). On Windows a folder's entries
// need no flush (the file system journals them): success at once.
Status syncToDisk(const std::filesystem::path& path);

}  // namespace kes::platform
