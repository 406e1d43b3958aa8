/*
 * Locates per-user browser config folders on Windows and Linux, listing sub-folders through error
 * codes instead of exceptions so that an unreadable folder simply yields nothing. linuxConfigHomes
 * builds on subdirsWithPrefix and dirExists to gather the XDG, Flatpak and Snap config paths.
 */
#include "stealer/places.h"

#include <algorithm>

#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

bool windowsLayout() { return platform::kWindows || !platform::env("LOCALAPPDATA").empty(); }

bool dirExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::vector<fs::path> subdirsWithPrefix(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  // A failure while advancing stops the listing but keeps the folders found so far.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::utf8(it->path().filename());
    if (!prefix.empty() && name.rfind(prefix, 0) != 0) continue;
    std::error_code dec;
    // is_directory follows links; an entry whose type cannot be read is left out.
    if (it->is_directory(dec)) out.push_back(it->path());
  }
  // Sorting by full path gives name order, since every entry shares the parent dir.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> linuxConfigHomes() {
  std::vector<fs::path> out;
  if (fs::path x = platform::xdgConfigHome(); !x.empty()) out.push_back(x);
  const fs::path home = platform::homeDir();
  if (home.empty()) return out;
  for (const fs::path& app : subdirsWithPrefix(home / ".var" / "app"))
    if (dirExists(app / "config")) out.push_back(app / "config");
  for (const fs::path& snap : subdirsWithPrefix(home / "snap")) {
    if (dirExists(snap / "current" / ".config")) out.push_back(snap / "current" / ".config");
    if (dirExists(snap / "common")) out.push_back(snap / "common");
  }
  return out;
}

}  // namespace kes
