// Real-time file protection: new or changed files in the user's profile
// are noticed (tree watch and poller), held back until they stop growing,
// filtered, de-duplicated and scanned by three long-lived workers fed by a
// bounded queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace kes {

namespace platform {
class Folder;
}

// One file waiting to settle: its size at the last look (-1 before the
// first) and when it was last noticed or last changed size. A file that
// could not be read when its turn came waits until `retryAt` and counts
// its failed turns.
struct QEntry {
  std::int64_t size = -1;
  TimePoint seen;
  int failures = 0;
  std::optional<TimePoint> retryAt;
  std::uint64_t order = 0;  // when it entered the table, as a count
  // The first look has just given the size, and the file has not been
  // noticed since: the look of the next pass, too early to settle it,
  // would only find what a notice would have told, and is left out.
  bool fresh = false;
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

// The per-user and the all-users Startup folder (platform::startupFolders:
// on Linux without the Windows variables, the XDG autostart folders).
std::vector<std::filesystem::path> startupDirs();
// The folders the poller lists: Downloads, Desktop, Documents, TEMP, then
// the Startup folders.
std::vector<std::filesystem::path> watchDirs();

// How the workers share a burst. Three workers scanning small files at
// once cost more than one alone (they contend for the same tables, the
// same folder, the same locks) and finish no sooner; so while scans are
// quick one worker takes file after file, and the others join in once
// the last scan to end took at least `slowScan`, or once no scan has
// begun for `helpAfter` while one runs (a scan that hangs).
struct ScanPace {
  std::chrono::microseconds slowScan{1000};
  std::chrono::milliseconds helpAfter{200};
};

// The pending table, the done set and the bounded queue of settled files
// in front of the scan workers. The pipeline lock is held only for work on
// memory: the disk is looked at outside it.
class FilePipeline {
 public:
  static constexpr std::size_t kDoneMax = 50000;
  static constexpr auto kSettle = std::chrono::seconds(2);
  static constexpr auto kTick = std::chrono::milliseconds(1500);
  // Scan workers, and how many settled files may wait for them in the
  // queue; files past that wait settled, without further looks, and are
  // handed on as the workers make room.
  static constexpr int kWorkers = 3;
  static constexpr std::size_t kQueueMax = 64;
  // A file that could not be read is tried again after this, doubling with
  // each failed turn up to kRetryMax.
  static constexpr auto kRetryFirst = std::chrono::milliseconds(1500);
  static constexpr auto kRetryMax = std::chrono::seconds(60);

  // What the candidate test says about a settled file.
  enum class Check { scan, skip, unreadable };
  // Whether a settled file is worth scanning (opens the file).
  using Candidate = std::function<Check(const std::filesystem::path&)>;
  // One settled file handed to a scan worker, with its done-set key.
  struct Job {
    std::string path;
    std::string key;
    int failures = 0;  // failed turns before this one
    std::chrono::steady_clock::time_point taken{};
  };

  // `conf` reads the settings at each use; `now` is the clock.
  FilePipeline(std::function<Settings()> conf, Candidate candidate,
               std::function<TimePoint()> now = Clock::now, ScanPace pace = {});

  // The single way into the pending table; drops the notice while
  // protection is off or when the file is not worth watching.
  void queueFile(const std::filesystem::path& path);
  // The poller's notice of a file its listing shows for the first time:
  // queueFile, unless the file's present version is already settled,
  // queued, being scanned or done. The tree watch has usually brought a new
  // file in before the poller lists it, and queueing it again would only
  // cost looks until the done set dropped it. A file still pending gets
  // its notice as from queueFile. `folder` is the one the poller has open
  // from its listing: the look goes by the file's name in it.
  void queueListed(const std::filesystem::path& path, platform::Folder& folder);

  // One pass of the processor over the pending table: drops entries that
  // are gone or folders, restarts the settle time of files whose size
  // changed, and takes out the settled files never considered before; those
  // the candidate test accepts are queued for the scan workers as far as
  // the queue has room, the rest wait for take() to make room. Returns the
  // paths queued by this pass. One caller at a time: the processor task.
  std::vector<std::string> processPass();

  // The next queued file; with `wait`, waits for one until close(), and
  // while another scan runs, until the pace lets a second one start.
  // Empty when there is none (or the pipeline is closed). A queue running
  // low is first refilled from the settled files waiting for room.
  std::optional<Job> take(bool wait);
  // Ends the turn of a taken file (its scan is over): marks its version
  // done when the scan read it, else puts it back into the pending table
  // for a later try.
  void finish(const Job& job, bool read);
  // Wakes every waiting take() for good (tests and shutdown).
  void close();

  // For tests and benchmarks. Pending: in the table or settled and
  // waiting for room in the queue.
  std::size_t pendingCount() const;
  std::size_t doneCount() const;
  std::size_t queuedCount() const;
  std::optional<QEntry> pendingEntry(const std::string& path) const;
  void addDoneKeys(std::size_t n);

 private:
  // A settled file out of the table, waiting for room in the queue.
  struct Settled {
    std::string path;
    std::string key;
    std::int64_t size = -1;
    int failures = 0;
  };
  // Moves settled files into the queue while it has room, through the
  // candidate test (outside the lock); one caller at a time, who goes on
  // until the queue is full or nothing is left. The paths queued.
  std::vector<std::string> handOn();
  void markDone(const std::string& key);  // under mu_; no longer in flight either
  void retryLater(const std::string& path, std::int64_t size, int failures);  // under mu_
  void scanEnded(const Job& job);          // under mu_

  std::function<Settings()> conf_;
  Candidate candidate_;
  std::function<TimePoint()> now_;
  ScanPace pace_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  bool closed_ = false;
  std::unordered_map<std::string, QEntry> pending_;
  std::unordered_set<std::string> done_;
  // Keys of versions queued or being scanned: not handed on twice.
  std::unordered_set<std::string> inFlight_;
  std::deque<Job> queue_;
  std::deque<Settled> settled_;  // in the order the files came
  bool handing_ = false;         // a handOn() is at work
  std::uint64_t entered_ = 0;
  // Scans taken and not yet finished, when the last one was taken, and
  // whether the last one to end was slow (see ScanPace).
  int scanning_ = 0;
  std::chrono::steady_clock::time_point lastTaken_{};
  bool slow_ = false;
};

// One scan worker's pass: takes the next settled file (waiting for one)
// and scans it with `scan`, which answers whether it could read the file.
// False once the pipeline is closed.
using FileScanTask = std::function<bool(const std::string&)>;
bool scanWorkerPass(FilePipeline& pipeline, const FileScanTask& scan);

// The poller's own state: the files present at each folder's last listing.
class FilePoller {
 public:
  static constexpr auto kTick = std::chrono::seconds(4);
  // One pass. With protection off the listed folders are forgotten, so the
  // next listing of each is a fresh baseline; otherwise each folder's top
  // level is listed and files not present at its last listing are queued
  // (not on the first listing of a folder: files already there are not
  // scanned). What is kept is what the folders hold now.
  // `queue` is also given the folder the file was listed in, open.
  using Queue = std::function<void(const std::filesystem::path&, platform::Folder&)>;
  void pass(bool protect, const std::vector<std::filesystem::path>& dirs, const Queue& queue);
  void pass(bool protect, const std::vector<std::filesystem::path>& dirs,
            const std::function<void(const std::filesystem::path&)>& queue);

 private:
  using Name = std::filesystem::path::string_type;
  using NameView = std::basic_string_view<std::filesystem::path::value_type>;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(NameView n) const { return std::hash<NameView>{}(n); }
  };
  // The names (last path elements) at a folder's last listing, each with
  // the number of the pass that last listed it: a pass looks each name up
  // and drops only the names it did not list, rather than building the set
  // of a folder of thousands of files anew every 4 seconds.
  using Names = std::unordered_map<Name, std::uint64_t, NameHash, std::equal_to<>>;
  std::map<std::filesystem::path, Names> listed_;
  std::uint64_t passes_ = 0;
};

// How the profile watch stands, for the status answer.
struct WatchHealth {
  bool armed = false;         // the watch is armed now
  bool limitReached = false;  // some folders are left out at the system's limit
  std::size_t folders = 0;    // folders watched now
  std::string error;          // why the last attempt to arm failed; empty when none
};

// The watcher of the user's profile (USERPROFILE). Each pass arms one
// watch over the tree and delivers its changes until the watch fails or
// stop() is called; the caller waits between passes.
class ProfileWatcher {
 public:
  static constexpr auto kRetry = std::chrono::seconds(5);
  explicit ProfileWatcher(FilePipeline& pipeline, std::filesystem::path root);
  // One watch, blocking; false when there is no profile folder to watch.
  bool pass();
  // Ends the current pass soon (from any thread).
  void stop();
  WatchHealth health() const;

 private:
  FilePipeline& pipeline_;
  std::filesystem::path root_;
  mutable std::mutex mu_;
  platform::TreeWatch* current_ = nullptr;
  bool stopped_ = false;
  std::string error_;
};

}  // namespace kes
