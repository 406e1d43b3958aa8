// Scan runs over many files: what they walk, the record /api/status shows,
// and the steps of one run (scan, cloud lookup, Defender, history).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "core/events.h"
#include "core/json.h"
#include "core/settings.h"
#include "engine/cloud.h"
#include "engine/history.h"
#include "engine/result.h"
#include "engine/scancache.h"

namespace kes {
namespace platform {
class Folder;
}

// Folder names (lower case) that a walk does not enter.
using SkipSet = std::set<std::string>;
const SkipSet& fullScanSkip();
const SkipSet& defaultSkip();

inline constexpr std::size_t kQuickLimit = 4000;
inline constexpr std::size_t kFullLimit = 60000;
inline constexpr std::size_t kPathLimit = 30000;
inline constexpr std::size_t kUsbLimit = 20000;
inline constexpr std::uint64_t kCandidateMin = 64;
inline constexpr std::uint64_t kCandidateMax = 157286400;
inline constexpr std::size_t kCloudPerRun = 800;
inline constexpr std::size_t kDefenderPerRun = 40;

// What a walk may be told besides its roots: when to give up, whom to tell
// how many files it has found, and which walked paths (files and folders)
// the user excluded. Root files are never asked about.
struct CollectOptions {
  const std::atomic<bool>* stop = nullptr;
  // Each file as it joins the list, in list order, then the count so far.
  // A file found in a walked folder comes with that folder, open while the
  // call lasts, and its name there; a root file with none and an empty name.
  std::function<void(const std::string& path, platform::Folder* folder,
                     const std::filesystem::path::string_type& name)>
      each;
  std::function<void(std::size_t found)> found;
  // After each file of a walked folder that is left out: work the walking
  // thread may do meanwhile.
  std::function<void()> passed;
  std::function<bool(const std::string& path)> excluded;
};

// The files a run scans: root files as they are, folders walked depth first
// in lexical order; `limit` counts over all roots together.
std::vector<std::string> collect(const std::vector<std::string>& roots, std::size_t limit,
                                 const SkipSet& skip, const CollectOptions& options = {});

// Downloads, Desktop, TEMP and the two Startup folders, each when its base is known.
std::vector<std::string> quickRoots();
// The profile folder, then every existing drive root from C:\ to Z:\.
std::vector<std::string> fullScanRoots();

// One run to make.
struct ScanPlan {
  std::vector<std::string> roots;
  std::size_t limit = kQuickLimit;
  std::optional<SkipSet> skip;  // none: the default skip set
  bool dangerousOnly = false;
  std::string source;           // the history source text
  // The roots were named by the user (a folder or path scan): exclusions
  // that cover a root itself do not hide it.
  bool named = false;
};

// The scan-run record served by /api/status. Readers get copies.
struct ScanState {
  bool running = false;
  std::string phase;  // "collect", "scan", "cloud", "defender", "done"; empty before the first run
  std::int64_t scanned = 0;
  std::vector<std::shared_ptr<FileResult>> results;  // kept results of the last finished run
  std::string cloud;
  std::int64_t errors = 0;
  // Beside the six keys above: files found so far by the collection, the
  // files the run will scan (0 until the collection ends), and whether the
  // last run was stopped by the user.
  std::int64_t found = 0;
  std::int64_t total = 0;
  bool stopped = false;
  // When the scan phase began, for the estimate of the time left.
  std::optional<std::chrono::steady_clock::time_point> scanSince;
};

// The seconds a run in its scan phase still needs at the rate it has kept
// since `since`; nothing before the first file or outside that phase.
std::optional<std::int64_t> secondsLeft(const ScanState& s, std::chrono::steady_clock::time_point now);

// The status keys of the record: the six of the run, then found, total,
// eta (seconds left or null) and stopped; results null when there are none.
Json scanStateJson(const ScanState& s);

// The record for the status answer: the six keys with results null, and
// the results list's own JSON text ("null" when there are none) to put in
// its place. Both are taken under one lock; the list's text is written once
// per change of the list, not once per answer.
struct ScanAnswer {
  Json fields;
  std::shared_ptr<const std::string> results;
};

// What a run needs from the rest of the program.
struct ScanDeps {
  std::function<Settings()> conf;
  const CloudClient* cloud = nullptr;
  History* history = nullptr;
  // Desktop notification (title, body).
  std::function<void(const std::string&, const std::string&)> notify;
  // The file scan; scanFile when unset. A long read gives up once `stop`
  // is set.
  std::function<std::expected<std::optional<FileResult>, Error>(const std::string&,
                                                                      const std::atomic<bool>& stop)>
      scan;
  // The file scan of a file already open at the path, through which the
  // verdict cache takes the file's identity from the same open file;
  // scanFile's form over an open file when neither this nor `scan` is set.
  std::function<std::expected<std::optional<FileResult>, Error>(
      const std::string&, platform::InputFile&, const std::atomic<bool>& stop)>
      scanOpen;
  // The verdict cache the scans go through (written at each run's end);
  // none: every file is read.
  ScanCache* cache = nullptr;
  // Which walked paths the user excluded, for a run of `plan`; none: none.
  std::function<std::function<bool(const std::string&)>(const ScanPlan& plan)> exclusions;
  // The steady clock, for the estimate.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The Defender opinion of one result; the step is skipped while unset.
  std::function<void(FileResult&)> defender;
  // Starts a task of its own; the program's spawning helper when unset.
  std::function<void(std::function<void()>)> spawn;
};

// The one scan-run record of the process and the runs that move it.
class ScanRuns {
 public:
  explicit ScanRuns(ScanDeps deps);

  // A whole run in the calling task; returns at once when one is under way.
  void runScan(ScanPlan plan);
  // Starts a run of one file or folder in a task of its own; false when the
  // path does not exist or a run is under way.
  bool startPathScan(const std::string& path);
  // Starts `plan` in a task of its own.
  void start(ScanPlan plan);
  // Asks the run under way to stop and waits up to `wait` for it to end
  // (its results so far kept and recorded); false when none was running.
  bool stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // Whether a kept result of the last run has exactly this path. (The
  // shell asks the other stores that hold reported paths after this one,
  // each under its own lock, never two at once.)
  bool inResults(const std::string& path) const;
  // Marks every kept result with exactly this path isolated.
  void markIsolated(const std::string& path);
  // A copy of the record.
  ScanState snapshot() const;
  // The record as the status answer shows it, copied under the lock.
  Json stateJson() const;
  // The same, with the results as text (see ScanAnswer).
  ScanAnswer answer() const;

 private:
  ScanDeps deps_;
  // The results list's text, and where each result's text ends in it.
  struct ResultsText {
    std::shared_ptr<const std::string> text;
    std::vector<std::size_t> ends;
  };
  static ResultsText writeResults(const std::vector<std::shared_ptr<FileResult>>& results);

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::atomic<bool> stop_{false};
  ScanState st_;
  // The text of st_.results, but for the results marked since it was
  // written (`stale_`, by index): those are written at the next answer, so
  // that isolating file after file writes the list once per answer rather
  // than once per file.
  mutable ResultsText text_;
  mutable std::vector<std::size_t> stale_;
  void refreshText() const;  // under mu_
};

// The notification text after a run with `kept` results.
std::string scanDoneText(std::size_t kept);
inline constexpr const char* kScanDoneTitle = "Kestrane Scanner";

}  // namespace kes
