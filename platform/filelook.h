// A cheap look at a file by its path: what a watcher checks again and again
// while it waits for a file to stop changing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kes::platform {

// The size and modification time of the regular file `path` names, links
// followed; nothing when nothing is there or it is not a regular file. The
// time is a count that changes with every write the system records
// (nanoseconds since 1970 on Linux). One look-up on Linux.
struct FileLook {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};
std::optional<FileLook> lookFile(const std::filesystem::path& path);

}  // namespace kes::platform
