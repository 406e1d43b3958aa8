// The parts of Folder that are the same on every system.
#include "platform/folder.h"

namespace kes::platform {

std::optional<std::vector<DirEntry>> Folder::list() { return listing(nullptr); }

std::optional<std::vector<DirEntry>> Folder::listWhole() {
  bool failed = false;
  auto entries = listing(&failed);
  if (failed) return std::nullopt;
  return entries;
}

}  // namespace kes::platform
