// The process watcher: new processes whose executable lies where downloaded
// or dropped programs live are checked (scan, hash reputation) by a few
// long-lived workers behind a bounded queue, and alerted when not clean.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/events.h"
#include "core/exclusions.h"
#include "engine/result.h"
#include "platform/platform.h"

namespace kes {

// The Windows rule: an image ending in ".exe" (any case) under one of the
// six places (temp, roaming data, Downloads, Desktop, the public user
// folder, ProgramData), matched in the lowercased path.
bool riskyWindowsImage(std::string_view path);
// The Linux rule: any image lying below one of `folders` (exact, case kept).
bool riskyImageUnder(std::string_view path, const std::vector<std::string>& folders);
// The folders the Linux rule uses: $TMPDIR, /tmp, /var/tmp, /dev/shm,
// ~/.config, ~/Downloads, ~/Desktop and the folders the Windows variables
// name when they are set (TEMP, TMP, APPDATA, PUBLIC, ProgramData, and
// Downloads and Desktop under USERPROFILE). Each also in its resolved form.
std::vector<std::string> riskyFolders();
// Whether a running image is checked: the Windows rule on Windows, the
// folder rule on Linux.
bool riskyProcPath(std::string_view path);

// path|size|seconds of the file as it is now; nothing when it cannot be read.
std::optional<std::string> versionKey(const std::string& path);

// Last verdict per executable version, for the whole run.
class VerdictCache {
 public:
  std::optional<std::string> lookup(const std::string& key) const;
  void store(const std::string& key, const std::string& verdict);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> map_;
};

// One new risky process waiting for its check.
struct ProcCheck {
  platform::Proc proc;
  std::string key;
};

// The queue in front of the check workers. It holds at most kQueueMax
// processes; a process that finds it full is offered again at a later pass
// while it still runs.
class ProcChecks {
 public:
  static constexpr int kWorkers = 2;
  static constexpr std::size_t kQueueMax = 256;

  bool offer(ProcCheck job);
  // The next waiting process; with `wait`, waits until one comes or close().
  std::optional<ProcCheck> take(bool wait);
  void close();
  std::size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<ProcCheck> queue_;
  bool closed_ = false;
};

// The watcher's pass and its known-process set.
class ProcWatcher {
 public:
  static constexpr auto kTick = std::chrono::seconds(3);
  using Lister = std::function<std::vector<platform::Proc>()>;
  using Rule = std::function<bool(std::string_view)>;
  using KeyOf = std::function<std::optional<std::string>(const std::string&)>;

  ProcWatcher(VerdictCache& cache, ProcChecks& checks, Lister list = platform::listProcs,
              Rule risky = riskyProcPath, KeyOf key = versionKey);

  // One pass. With protection off only remembers that; otherwise lists the
  // processes, offers the new risky ones whose version is not known clean
  // (only when the previous pass was protected too: the first protected
  // pass learns what already runs), and forgets processes that are gone.
  // Answers how many processes were offered.
  // Images the user excluded are passed by like any image outside the
  // risky places.
  std::size_t pass(bool protect, const Exclusions& excluded = {});
  std::size_t knownCount() const { return known_.size(); }

 private:
  VerdictCache& cache_;
  ProcChecks& checks_;
  Lister list_;
  Rule risky_;
  KeyOf key_;
  std::unordered_set<int> known_;
  bool lastProtected_ = false;
};

// What a check needs from the rest of the program.
struct ProcCheckDeps {
  std::function<std::optional<FileResult>(const std::string& path)> scan;
  // Hash reputation applied to the result (does nothing while off).
  std::function<void(FileResult&)> cloud;
  std::function<void(const FileResult&, const std::string& source)> history;
  EventLog* events = nullptr;
  VerdictCache* cache = nullptr;
};

inline constexpr const char* kProcSource = "process";

// The "process" alert of a process whose image was judged `verdict`.
Event procAlert(const platform::Proc& p, const std::string& verdict);

// Checks one process: scan, reputation, cache; a result that is not clean
// is recorded with the source "process" and alerted with the process ID.
// A version already known clean is not scanned again (another process of
// the same program may have been checked while this one waited).
void checkProc(const ProcCheckDeps& deps, const ProcCheck& job);

// One check worker's pass: the next waiting process, checked. False once
// the queue is closed.
bool procCheckPass(ProcChecks& checks, const ProcCheckDeps& deps);

}  // namespace kes
