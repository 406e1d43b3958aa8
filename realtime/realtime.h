// Threat handling: what happens to a file real-time protection has just
// scanned (outside opinions, history, quarantine, alert), the real-time
// alerts list, and the start of the protection workers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/settings.h"
#include "engine/scanrun.h"
#include "engine/result.h"

namespace kes {

// The newest non-clean results of real-time protection, oldest first. The
// list shares the records with the handler that made them, so a record's
// Isolated flag set later shows here.
class AlertsList {
 public:
  static constexpr std::size_t kMax = 100;

  // Appends `r` and drops the oldest beyond kMax.
  void append(std::shared_ptr<FileResult> r);
  // Copies of the listed results, oldest first.
  std::vector<FileResult> snapshot() const;
  // The status answer's `alerts`: the results, or null while empty.
  Json json() const;
  // Whether a listed result has exactly this path (byte for byte).
  bool contains(std::string_view path) const;
  // Sets Isolated on every listed result with exactly this path.
  void markIsolated(std::string_view path);
  // Sets Isolated on `r`, which may be listed, under the list's lock.
  void setIsolated(FileResult& r);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FileResult>> list_;
};

// What the hash-reputation service said about one result's hash, after its
// answer was applied to the result.
struct CloudVerdict {
  bool answered = false;  // the lookup's outcome was "ok"
  bool known = false;     // the hash is a known malware sample
};

// Asks the service about the result's hash alone and applies the answer.
CloudVerdict cloudOpinion(const CloudClient& client, bool cloudOn, FileResult& r);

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
  std::function<std::expected<bool, std::string>(const std::string& path)> quarantine;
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
// result to handleThreat with the watcher's source and titles.
using FileScan =
    std::function<std::expected<std::optional<FileResult>, std::string>(const std::string&)>;
void watchScan(const ThreatDeps& deps, const FileScan& scan, const std::string& path);

class FilePipeline;

// The protection workers' parts (later workers add theirs here).
struct ProtectionParts {
  FilePipeline* pipeline = nullptr;
  std::function<Settings()> settings;
  // The scan task of one settled file.
  std::function<void(const std::string&)> scanTask;
};

// Starts, each in a task of its own and for the life of the process, the
// file processor, the file poller and the profile watcher.
void startProtection(const ProtectionParts& parts);

}  // namespace kes
