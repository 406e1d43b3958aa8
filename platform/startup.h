// Where the files that start with the user's session live.
#pragma once

#include <filesystem>
#include <vector>

namespace kes::platform {

// One folder whose files start with the user's session.
struct StartupFolder {
  std::filesystem::path path;
  bool user = false;  // the user's own folder, not the all-users one
  bool xdg = false;   // an XDG autostart folder of .desktop entries
};

// The per-user then the all-users Startup folder. On Windows (and
// wherever the Windows variable is set) they are the Start Menu's Startup
// folders under APPDATA and ProgramData, a folder whose variable is empty
// left out. On Linux an unset APPDATA gives the XDG autostart folder of
// the config home ($XDG_CONFIG_HOME, else ~/.config), and an unset
// ProgramData the one of the first system config folder
// ($XDG_CONFIG_DIRS, else /etc/xdg).
std::vector<StartupFolder> startupFolders();

}  // namespace kes::platform
