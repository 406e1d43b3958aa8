// Scans that start without the user asking: the scheduler (a quick or full
// run once a day or once a week, its last start kept in schedule.json) and
// the USB watcher (a run over a removable drive as soon as it appears).
// Each is a single-pass function with its time and its world injected,
// driven by a thin loop in the worker list.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/settings.h"
#include "engine/scanrun.h"

namespace kes {

// schedule.json in the data directory.
std::filesystem::path schedPath(const std::filesystem::path& dataDir);
// The stored start of the last scheduled scan (seconds since 1970, UTC);
// 0 when the file is missing, unreadable or holds no integer "last".
std::int64_t loadSched(const std::filesystem::path& file);
// Writes {"last":seconds} whole and owner-only; a failure is ignored.
void saveSched(const std::filesystem::path& file, std::int64_t seconds);

// What the scheduler and the USB watcher need from the rest of the program.
struct AutoScanDeps {
  std::function<Settings()> conf;
  // Whether a scan run is under way (read under the scan-run lock).
  std::function<bool()> running;
  // Starts a run in a task of its own; `after` runs once it has finished.
  std::function<void(ScanPlan plan, std::function<void()> after)> start;
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Opens the app window on the scan tab.
  std::function<void()> showScanTab;
  std::filesystem::path schedFile;
};

// The run a scheduled turn makes for `schedMode`: quick (quickRoots, 4000
// files, default skip set) or, for "full", full (fullScanRoots, 60000
// files, the full-scan skip set, dangerous results only).
ScanPlan scheduledPlan(const std::string& schedMode);

// One decision of the scheduler at `now` (seconds since 1970): nothing when
// the schedule is off, the interval since the stored start has not passed,
// or a run is under way; otherwise `now` is stored first, the notification
// shown and the run started. Returns the plan it started.
std::optional<ScanPlan> checkSchedule(const AutoScanDeps& d, std::int64_t now);

inline constexpr std::chrono::seconds kSchedFirst{60};
inline constexpr std::chrono::seconds kSchedEvery{300};
inline constexpr std::chrono::seconds kUsbEvery{4};

// The scheduler's loop paced by one worker period: the first check after
// kSchedFirst, then one every kSchedEvery.
class SchedulerLoop {
 public:
  explicit SchedulerLoop(TimePoint start) : next_(start + kSchedFirst) {}
  // Runs checkSchedule when a check is due at `now`.
  void pass(const AutoScanDeps& d, TimePoint now);

 private:
  TimePoint next_;
};

// A drive that appeared: unless a run is under way (then the drive is not
// scanned later), the notification, then a run over that root (20000
// files, default skip set, source "usb") that opens the window on the scan
// tab when it has finished. True when the run was started.
bool onUSBInserted(const AutoScanDeps& d, const std::string& root);

// The USB watcher's state: the drives seen at the last look. Drives present
// at the first look are never scanned.
class UsbWatch {
 public:
  // One look: `drives` is the current list of removable drive roots. Each
  // root not seen last time is handed to onUSBInserted while `usb_scan` is
  // on; either way the list becomes the one seen. Returns the roots whose
  // runs were started.
  std::vector<std::string> pass(const AutoScanDeps& d, const std::vector<std::string>& drives);

 private:
  bool primed_ = false;
  std::set<std::string> prev_;
};

}  // namespace kes
