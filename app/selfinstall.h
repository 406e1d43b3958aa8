// What the program writes outside its own files so that the system starts
// it: the right-click "scan" entry of files, folders and drives, the
// autostart entry with its installed copy, and the removal of all of it
// with the program's data files on uninstall. On Windows these are
// per-user registry values written with `reg`; on Linux desktop entries a
// file manager offers for files and folders, and an XDG autostart entry.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "platform/error.h"

namespace kes {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "ZovuzedoZedivar";
// The menu's three keys: every file, folders, drives.
inline constexpr const char* kMenuKeys[] = {
    "HKCU\\Software\\Classes\\*\\shell\\KestraneScan",
    "HKCU\\Software\\Classes\\Directory\\shell\\KestraneScan",
    "HKCU\\Software\\Classes\\Drive\\shell\\KestraneScan",
};
// The menu text, in Hebrew whatever the page's language.
inline constexpr const char* kMenuText = "סריקה עם Kestrane";

// The files the program keeps in its data directory and removes on
// uninstall (the quarantine, schedule.json and the installed copy stay).
inline constexpr const char* kUninstallFiles[] = {
    "settings.json", "instance.json", "autoruns.json", "extensions.json", "hosts.new", "removed-autoruns.log",
};

// Where the program's own pieces are, and how it runs a tool.
struct SelfDeps {
  std::filesystem::path dataDir;
  std::filesystem::path historyFile;
  // The running executable; empty when it cannot be found.
  std::function<std::filesystem::path()> selfExe;
  // Registry values (Windows) or desktop entries (elsewhere).
  bool registry = true;
  // Linux: the XDG autostart entry and the file-manager entry.
  std::filesystem::path autostartEntry;
  std::filesystem::path menuEntry;
  std::function<CmdResult(std::chrono::milliseconds, const std::string&, const std::vector<std::string>&)> run =
      runCmd;
  // Marks an autostart key as seen, so the autorun watcher never alerts
  // on the program's own entry.
  std::function<void(const std::string& key)> approve;
  // Writes what the stores hold only in memory and stops their writes, so
  // that no delayed write brings back a file the uninstall deletes.
  std::function<void()> closeStores;
};

// The process's own: the data directory, the system's kind, the entries
// under the XDG config and data homes.
SelfDeps selfDeps(const std::filesystem::path& dataDir, const std::filesystem::path& historyFile);

// The installed copy in the data directory ("ZovuzedoZedivar.exe"; on
// Linux without the extension).
std::filesystem::path installedExe(const std::filesystem::path& dataDir);
// The executable the menu names: the installed copy when it is a file,
// else the running executable; empty when neither is known.
std::filesystem::path ctxExe(const SelfDeps& d);

// The approval key of the program's own autostart entry.
std::string autostartKey(const SelfDeps& d);
// The registry value or the desktop entry's command: the path in double
// quotes, then --background.
std::string autostartCommand(const std::filesystem::path& exe);

// One argument of a desktop entry's Exec= line as the file holds it:
// quoted, with the characters the entry format reserves escaped.
std::string desktopExecArg(const std::string& arg);
// The file-manager entry: scan the chosen files and folders with `exe`.
std::string menuDesktopEntry(const std::filesystem::path& exe);
// The XDG autostart entry that starts `exe` with --background.
std::string autostartDesktopEntry(const std::filesystem::path& exe);

// Writes (on) or removes (off) the menu entries. Turning them on fails on
// the first value that cannot be written; turning them off never fails.
Status setContextMenu(const SelfDeps& d, bool on);

// Copies `from` to `to` through "<to>.tmp" (mode 0755), then renames it
// into place.
Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// On: the running executable copied to the installed copy (unless it is
// that copy), the autostart entry written to start it with --background,
// and the entry approved. Off: the entry removed; the copy stays.
Status setAutostart(const SelfDeps& d, bool on);

// Removes the autostart and menu entries, then closes the stores and
// removes the data files of kUninstallFiles but the instance file (and the
// per-user key file that protects the stored VirusTotal key on Linux), the
// history file and the verdict cache.
// Failures are ignored. The instance file stays until the process ends,
// so a second start meanwhile hands over to this process instead of
// starting afresh and writing its entries again.
void uninstallSelf(const SelfDeps& d);
// The files part of it alone, the instance file included: run right before
// the process ends, so a worker that wrote one of them meanwhile leaves
// nothing behind.
void removeOwnFiles(const SelfDeps& d, bool instanceToo = true);

}  // namespace kes
