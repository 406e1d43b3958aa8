// Real-time file protection: new or changed files in the user's profile
// are noticed (tree watch and poller), held back until they stop growing,
// filtered, de-duplicated and handed to a scan task, at most three at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"

namespace kes {

// One file waiting to settle: its size at the last look (-1 before the
// first) and when it was last noticed or last changed size.
struct QEntry {
  std::int64_t size = -1;
  TimePoint seen;
};

// `path` cleaned (no "." or ".." elements, no doubled separators), lower
// case, with every "/" turned into "\": the form the path tables match.
std::string watchForm(std::string_view path);

// True when the (already watchForm) path lies in a place that is never
// watched: the program's own folders, browser profiles, caches, package
// folders (with their Linux counterparts on Linux).
bool excludedPath(std::string_view lowered);
// True when the (already watchForm) path lies in a folder the user sees
// and saves into: Downloads, Desktop, Documents, temp, OneDrive, Startup.
bool userVisible(std::string_view lowered);
// Whether a noticed file is queued: not a temporary or quarantine name,
// not excluded, and either a watched extension or in a user-visible folder.
bool worthWatching(std::string_view path);
// Whether the tree watch arms a folder: not inside an excluded place.
bool watchFolder(const std::filesystem::path& dir);

// The per-user and the all-users Startup folder (a folder whose variable is
// empty is left out).
std::vector<std::filesystem::path> startupDirs();
// The folders the poller lists: Downloads, Desktop, Documents, TEMP, then
// the Startup folders.
std::vector<std::filesystem::path> watchDirs();

// The pending table, the done set and the scan slots.
class FilePipeline {
 public:
  static constexpr std::size_t kDoneMax = 50000;
  static constexpr auto kSettle = std::chrono::seconds(2);
  static constexpr auto kTick = std::chrono::milliseconds(1500);
  static constexpr std::ptrdiff_t kSlots = 3;

  // Whether a settled file is worth scanning (opens the file).
  using Candidate = std::function<bool(const std::filesystem::path&)>;
  // Runs the scan of one settled file.
  using ScanTask = std::function<void(const std::string&)>;

  // `conf` reads the settings at each use; `now` is the clock.
  FilePipeline(std::function<Settings()> conf, Candidate candidate,
               std::function<TimePoint()> now = Clock::now);

  // The single way into the pending table; drops the notice while
  // protection is off or when the file is not worth watching.
  void queueFile(const std::filesystem::path& path);

  // One pass of the processor over the pending table: drops entries that
  // are gone or folders, restarts the settle time of files whose size
  // changed, and returns the settled files never considered before that
  // the candidate test accepts.
  std::vector<std::string> processPass();

  // Starts one task per path; each holds one of the three scan slots while
  // `scan` runs and gives it back on every way out.
  void startScans(const std::vector<std::string>& paths, const ScanTask& scan);

  // For tests and benchmarks.
  std::size_t pendingCount() const;
  std::size_t doneCount() const;
  std::optional<QEntry> pendingEntry(const std::string& path) const;
  void addDoneKeys(std::size_t n);

 private:
  std::function<Settings()> conf_;
  Candidate candidate_;
  std::function<TimePoint()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, QEntry> pending_;
  std::unordered_set<std::string> done_;
  std::shared_ptr<std::counting_semaphore<kSlots>> slots_;
};

// The poller's own state: folders listed at least once, files seen.
class FilePoller {
 public:
  static constexpr auto kTick = std::chrono::seconds(4);
  // One pass. With protection off the listed folders are forgotten, so the
  // next listing of each is a fresh baseline; otherwise each folder's top
  // level is listed and files not seen before are queued (not on the first
  // listing of a folder: files already there are not scanned).
  void pass(bool protect, const std::vector<std::filesystem::path>& dirs,
            const std::function<void(const std::filesystem::path&)>& queue);

 private:
  std::set<std::filesystem::path> listed_;
  std::unordered_set<std::string> seen_;
};

// The three tasks; each runs forever.
[[noreturn]] void fileProcessorLoop(FilePipeline& pipeline, FilePipeline::ScanTask scan);
[[noreturn]] void filePollerLoop(FilePipeline& pipeline, std::function<Settings()> conf);
// Watches the user's profile (USERPROFILE) and re-opens the watch 5 s after
// it failed; returns at once when there is no profile folder.
void profileWatcherLoop(FilePipeline& pipeline);

}  // namespace kes
