// The scan history: the newest 500 files any part of the program judged not
// clean, newest first, mirrored in history.json.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "engine/result.h"

namespace kes {

// One judged file as the history keeps it (verdicts only, no findings).
struct HistoryEntry {
  std::string Path;
  std::string SHA256;
  std::string Verdict;
  int Score = 0;
  std::string Source;  // "quick", "full", "folder", "file", "watch", "process", ...
  std::string Time;    // local "YYYY-MM-DD HH:MM"
};

Json toJson(const HistoryEntry& e);

// Local time as "YYYY-MM-DD HH:MM", every field zero-padded.
std::string historyTime(TimePoint t);

// history.json in "TorvelleScanner" under the roaming application-data
// folder (the profile folder when that is unknown); creates the folder.
std::filesystem::path historyPath();

// The history list under its own lock; every change rewrites the file.
class History {
 public:
  static constexpr std::size_t kMax = 500;

  explicit History(std::filesystem::path file, std::function<TimePoint()> now = Clock::now);

  // Reads the file once at start-up; unreadable or damaged: what decoded.
  // A file that does not decode at all is set aside (renamed beside itself
  // with a time stamp) so the next save cannot destroy it.
  void load();
  // Records `r` with `source` unless it is missing or clean.
  void add(const FileResult* r, const std::string& source);
  void add(const FileResult& r, const std::string& source) { add(&r, source); }
  // Records each of `rs` in order, as add would, with one write of the file
  // at the end (a scan run reports hundreds at once).
  void addAll(const std::vector<const FileResult*>& rs, const std::string& source);
  // A copy of the list, newest first.
  std::vector<HistoryEntry> snapshot() const;
  // Empties the list; the file then holds null.
  void clear();
  const std::filesystem::path& file() const { return file_; }

 private:
  // Puts one entry at the top; the caller holds mu_. False for a clean one.
  bool insertLocked(const FileResult* r, const std::string& source);
  // Writes the whole list; the caller holds mu_. Failures are ignored.
  void saveLocked();

  std::filesystem::path file_;
  std::function<TimePoint()> now_;
  mutable std::mutex mu_;
  std::vector<HistoryEntry> list_;
};

// The /api/history answer: {"items": list}, null when the list is empty.
Json historyJson(const std::vector<HistoryEntry>& list);

}  // namespace kes
