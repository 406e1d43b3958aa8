// Where the Discord clients and the browsers keep their files on each
// system. The Windows layout is read under LOCALAPPDATA and APPDATA; on
// Linux with those unset, under the XDG config folder and the Flatpak and
// Snap homes.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kes {

// Whether the Windows folders are used: always on Windows, and on Linux
// while LOCALAPPDATA is set.
bool windowsLayout();

// The folders Linux programs keep their settings in: the XDG config folder,
// then every Flatpak app's config folder (~/.var/app/<id>/config) and every
// Snap's (~/snap/<name>/current/.config, and ~/snap/<name>/common, where the
// Chromium snap keeps its profiles), in name order.
std::vector<std::filesystem::path> linuxConfigHomes();

// The sub-folders of `dir` whose names start with `prefix` (all of them when
// it is empty), in name order; none when it cannot be listed.
std::vector<std::filesystem::path> subdirsWithPrefix(const std::filesystem::path& dir,
                                                     std::string_view prefix = {});

// The path exists and is a folder (a link to a folder counts).
bool dirExists(const std::filesystem::path& p);

// Browser name and its user-data folder. One browser may have several
// (a native and a Flatpak install, say).
using BrowserRoot = std::pair<std::string, std::filesystem::path>;

}  // namespace kes
