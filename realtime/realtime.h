// Threat handling: what happens to a file real-time protection has just
// scanned (outside opinions, history, quarantine, alert), the real-time
// alerts list, and the list of the protection workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/worker.h"
#include "engine/scanrun.h"
#include "engine/result.h"
#include "engine/vt.h"
#include "realtime/procwatch.h"

namespace kes {

// The newest non-clean results of real-time protection, oldest first. The
// list keeps its own copies: the handler that made a result marks the
// listed copy through the ticket append gave it, and the quarantine route
// marks copies by path.
class AlertsList {
 public:
  static constexpr std::size_t kMax = 100;

  // Appends a copy of `r` and drops the oldest beyond kMax; answers the
  // ticket that names this entry.
  std::uint64_t append(FileResult r);
  // Copies of the listed results, oldest first.
  std::vector<FileResult> snapshot() const;
  // The status answer's `alerts`: the results, or null while empty.
  Json json() const;
  // Whether a listed result has exactly this path (byte for byte).
  bool contains(std::string_view path) const;
  // Sets Isolated on every listed result with exactly this path.
  void markIsolated(std::string_view path);
  // Sets Isolated on the entry of this ticket, while it is still listed.
  void markIsolated(std::uint64_t ticket);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    FileResult result;
  };
  mutable std::mutex mu_;
  std::deque<Entry> list_;
  std::uint64_t next_ = 0;
};

// What the hash-reputation service said about one result's hash, after its
// answer was applied to the result.
struct CloudVerdict {
  bool answered = false;  // the lookup's outcome was "ok"
  bool known = false;     // the hash is a known malware sample
};

// Asks the service about the result's hash alone and applies the answer.
CloudVerdict cloudOpinion(const CloudClient& client, bool cloudOn, FileResult& r);

// Asks VirusTotal about the result's hash with the user's key and applies
// the report; a failed lookup leaves the result as it was.
Status vtOpinion(VtClient& client, FileResult& r, const std::string& key);

// Everything threat handling asks of the rest of the program; tests build
// exactly the parts they need. An unset opinion is not asked.
struct ThreatDeps {
  std::function<Settings()> settings;
  // Defender's opinion added to the result (asked while `defender` is on).
  std::function<void(FileResult&)> defender;
  // One-hash reputation lookup, applied to the result.
  std::function<CloudVerdict(FileResult&)> cloud;
  // VirusTotal lookup with the key, applied to the result; false when the
  // lookup failed (asked while `cloud` is on and a key is set).
  std::function<bool(FileResult&, const std::string& key)> virusTotal;
  // Records a non-clean result in the history with its source.
  std::function<void(const FileResult&, const std::string& source)> history;
  // Moves a file into the quarantine; answers whether the original stays
  // pending (locked), or the error.
  std::function<std::expected<bool, Error>(const std::string& path)> quarantine;
  EventLog* events = nullptr;
  AlertsList* alerts = nullptr;
};

// Texts of the watcher's alerts.
inline constexpr const char* kWatchSource = "watch";
inline constexpr const char* kWatchTitleHe = "קובץ חשוד חדש";
inline constexpr const char* kWatchTitleEn = "New suspicious file";

// Weighs `result` with the outside opinions, then logs a quiet "checked"
// event for a clean file, or lists, records, quarantines (dangerous with
// auto_q) and alerts a threat. A missing result is ignored.
void handleThreat(const ThreatDeps& deps, std::optional<FileResult> result,
                  const std::string& source, const std::string& titleHe,
                  const std::string& titleEn);

// The scan task of the file watcher: scans `path` with `scan` and hands a
// result to handleThreat with the watcher's source and titles. Answers
// whether the scan could read the file (a file it could not read is tried
// again later).
using FileScan =
    std::function<std::expected<std::optional<FileResult>, Error>(const std::string&)>;
bool watchScan(const ThreatDeps& deps, const FileScan& scan, const std::string& path);

class FilePipeline;
class ProfileWatcher;

// The protection workers' parts (later workers add theirs here).
struct ProtectionParts {
  FilePipeline* pipeline = nullptr;
  ProfileWatcher* watcher = nullptr;
  std::function<Settings()> settings;
  // The scan of one settled file; whether it could read the file.
  std::function<bool(const std::string&)> scanTask;
  // The process watcher, its queue and what a check needs.
  ProcWatcher* procs = nullptr;
  ProcChecks* procChecks = nullptr;
  ProcCheckDeps procDeps;
};

// The protection workers, in start order: the file processor, the file
// poller, the profile watcher, the three scan workers behind the
// pipeline's queue, the process watcher (gated by `protect`) and the check
// workers behind its queue. Each lives for the life of the process.
std::vector<Worker> protectionWorkers(const ProtectionParts& parts);

}  // namespace kes
