// The Discord half of the stealer shield: each installed client's core
// loader (index.js of the desktop-core module) is classified as the
// standard one-line loader, a known client mod, or injected code, and an
// injected loader can be put back to the standard line after a backup.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "platform/error.h"
#include "core/events.h"
#include "core/json.h"

namespace kes {

// One Discord core loader file.
struct DiscordCheck {
  std::string Client;  // "Discord", "DiscordPTB", "DiscordCanary" or "DiscordDevelopment"
  std::string Path;
  std::string Status;  // "clean", "mod" or "injected"
  std::string Detail;  // the mod's name, or the first suspicious word; left out when empty
};
Json toJson(const DiscordCheck& d);

// The loader text a repair writes (40 bytes, no line end).
inline constexpr std::string_view kStandardLoader = "module.exports = require('./core.asar');";
// The largest loader that is read whole; a longer one is never a plain loader.
inline constexpr std::size_t kMaxLoader = 1 << 20;
// The detail of a loader that is a symbolic link: Discord's updater never
// makes one, so whatever it points at was put there.
inline constexpr std::string_view kLinkDetail = "symbolic link";
// The error of a repair of a path that is no current loader file.
inline constexpr std::string_view kNotALoader = "file does not exist";

// Every installed client's loader file, path to client name. Windows:
// LOCALAPPDATA\<client>\app-*\modules\discord_desktop_core-*\discord_desktop_core\index.js.
// Linux: <config>/<discord|discordptb|discordcanary|discorddevelopment>/<version>/modules/
// then discord_desktop_core/index.js or discord_desktop_core-*/discord_desktop_core/index.js,
// under every folder of linuxConfigHomes().
std::map<std::string, std::string> discordIndexFiles();

struct LoaderClass {
  std::string status;
  std::string detail;
  bool operator==(const LoaderClass&) const = default;
};
// Classifies a loader's content: the standard line (a byte-order mark and
// white space around it allowed) is "clean"; one that only loads the core
// and known client mods is "mod" with the mod's name; anything else is
// "injected" with the first suspicious word found (may be empty).
LoaderClass classifyDiscordIndex(std::string_view content);

// Reads and classifies one loader file: a link is "injected" (kLinkDetail)
// without being followed, a file longer than kMaxLoader is "injected", an
// unreadable file or one that is not a regular file gives nothing.
std::optional<DiscordCheck> checkDiscordFile(const std::string& path, const std::string& client);

// Every loader file, classified, sorted by path.
std::vector<DiscordCheck> checkDiscord();
// Whether any client's loader is injected (the score's condition).
bool discordInjected(const std::vector<DiscordCheck>& checks);

// The backup's name: "discord-index-YYYYMMDD-HHMMSS.js.bak" in local time.
std::string discordBackupName(TimePoint now);

// Puts a current loader file back to the standard line. First its content
// (for a link: the link's target as text) is written whole and synced into
// `backupDir` under discordBackupName (never over an earlier backup); only
// then is the loader replaced, atomically, rw-r--r--. A failed backup
// changes nothing and says so. `now` names the backup.
std::expected<void, Error> repairDiscord(const std::string& path,
                                               const std::filesystem::path& backupDir,
                                               TimePoint now = Clock::now());

// The critical "stealer" alert of an injected loader.
Event discordAlert(const DiscordCheck& d);

}  // namespace kes
