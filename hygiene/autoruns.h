// The inventory of autostart entries: the Run and RunOnce registry values,
// scheduled tasks outside Microsoft's folder and the Startup folders (on
// Linux, the XDG autostart entries and the user's enabled systemd units),
// the baseline of entries the user has seen, and the watcher that scans and
// reports entries that are new since then.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "core/settings.h"
#include "engine/result.h"
#include "platform/platform.h"
#include "platform/startup.h"

namespace kes {

// One autostart entry. Key: "reg|" + key path + "|" + value name,
// "task|" + task name (a unit link's full path for a systemd unit),
// "startup|" + the file's full path.
struct Autorun {
  std::string Key;
  std::string Kind;  // "reg", "task" or "startup"
  std::string Loc;
  std::string Name;
  std::string Cmd;
  std::string Target;  // the program file the entry starts; may be empty
  bool New = false;
  std::string Risk;  // the watcher's verdict of Target, or "unknown"
  bool User = false;

  bool operator==(const Autorun&) const = default;
};

Json autorunJson(const Autorun& a);

// The registry keys read, in order.
inline constexpr const char* kRunKeys[] = {
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
    "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
};

// The values `reg query <keyPath>` printed, the default value left out
// (named "(Default)", or "(ברירת מחדל)" on Hebrew Windows).
std::vector<Autorun> parseRegQuery(std::string_view out, const std::string& keyPath);

// The tasks `schtasks /query /fo CSV /v /nh` printed, columns by position
// (so any display language reads): Microsoft's own, repeated names, COM
// handlers and the header rows are left out.
std::vector<Autorun> parseSchtasksCSV(std::string_view out);

// The program file a command line starts: %VAR% and $VAR / ${VAR} expanded
// from the environment, then a leading (optionally quoted) full path ending
// in one of the launchable extensions. Empty for a bare program name. Off
// Windows a root path ("/...") counts as a full path too.
std::string exeFromCmd(std::string_view cmd);

// What an XDG .desktop entry starts: the Exec= line of its [Desktop Entry]
// group with the field codes (%f, %U, ...) removed, and whether it is
// hidden (Hidden=true: the entry is switched off).
struct DesktopEntry {
  std::string exec;
  bool hidden = false;
};
DesktopEntry parseDesktopEntry(std::string_view text);

// The program a Linux command line starts: its first word (quotes taken
// off, an "env VAR=... " prefix skipped); a bare name is looked up in PATH.
// Empty when it names nothing that exists.
std::string programOf(std::string_view cmd);

// The command of a systemd unit file: its ExecStart= with the prefixes
// (-, @, :, +, !) taken off.
std::string unitExecStart(std::string_view unitText);

// The entries of one Startup folder: every file but subfolders and
// desktop.ini; in an XDG folder the .desktop entries that are not hidden.
std::vector<Autorun> startupEntries(const platform::StartupFolder& folder);

// The user's enabled systemd units: the links in
// <configHome>/systemd/user/*.wants/, with the kind "task".
std::vector<Autorun> userUnitEntries(const std::filesystem::path& configHome);

// Every source read afresh (the registry keys, the tasks, the Startup
// folders, and off Windows the user units), sorted by key. No state.
std::vector<Autorun> snapshotAutoruns();

// The inventory, the baseline file ("autoruns.json") and the set of keys
// already reported as new during this run, under one lock held only for
// memory and the baseline file.
class AutorunStore {
 public:
  explicit AutorunStore(std::filesystem::path dataDir);

  // Takes a fresh snapshot in: the baseline made from it when there is
  // none, risks carried over, new entries marked; returns the entries that
  // are new and not yet reported (now marked reported).
  std::vector<Autorun> update(std::vector<Autorun> snapshot);
  std::vector<Autorun> snapshot() const;
  void setRisk(const std::string& key, const std::string& risk);
  std::optional<Autorun> find(const std::string& key) const;
  // Adds the key to the baseline and clears New of its entries.
  void approve(const std::string& key);
  // Appends one disabled entry to "removed-autoruns.log" (written whole).
  void logRemoved(const Autorun& a);

  std::filesystem::path baselineFile() const { return baseline_; }
  std::filesystem::path logFile() const { return log_; }

 private:
  std::optional<std::set<std::string>> readBaseline() const;
  void writeBaseline(const std::set<std::string>& keys) const;

  std::filesystem::path baseline_;
  std::filesystem::path log_;
  mutable std::mutex mu_;
  std::vector<Autorun> items_;
  std::set<std::string> reported_;
};

// snapshotAutoruns taken into the store.
std::vector<Autorun> refreshAutoruns(AutorunStore& store);

// Moves a file into the quarantine (wired to the quarantine store).
using QuarantineFile = std::function<Status(const std::string& path)>;

// Disables one entry by its kind: a registry value logged then deleted
// (machine-wide ones elevated), a task disabled (a unit's link removed,
// the unit file kept), a Startup file quarantined. "not found" for an
// unknown key, "unsupported" for an unknown kind.
Status disableAR(AutorunStore& store, const std::string& key, const QuarantineFile& quarantine);

// The commands disableAR runs: the per-user reg arguments, and the scripts
// that go through runElevated.
std::vector<std::string> regDeleteArgs(const Autorun& a);
std::string regDeleteScript(const Autorun& a);
std::string taskDisableScript(const Autorun& a);

// What the watcher needs besides the store.
struct AutorunWatchDeps {
  std::function<Settings()> settings;
  std::function<std::optional<FileResult>(const std::string& path)> scan;
  std::function<void(FileResult&)> cloud;  // the reputation opinion, when on
  EventLog* events = nullptr;
};

// One pass of the watcher: refresh; while `protect` is on, each newly
// found entry's target is scanned, its risk recorded and one alert raised.
void autorunPass(AutorunStore& store, const AutorunWatchDeps& deps, TimePoint now);

inline constexpr std::chrono::seconds kAutorunEvery{45};

}  // namespace kes
