// The scan history: the newest 500 files any part of the program judged not
// clean, newest first, mirrored in history.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// The history list under its own lock; every change rewrites the file whole.
// With a write delay, additions wait up to that long and share one write (a
// burst of judged programs would otherwise rewrite and sync the file once
// each); flush() and close() write what is waiting, and the program calls
// close() before it ends.
class History {
 public:
  static constexpr std::size_t kMax = 500;
  // The running program's delay: what a crash can lose, at most.
  static constexpr std::chrono::milliseconds kWriteDelay{1000};

  explicit History(std::filesystem::path file, std::function<TimePoint()> now = Clock::now,
                   std::chrono::milliseconds writeDelay = std::chrono::milliseconds::zero());
  // Writes what is waiting.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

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
  // Empties the list; the file then holds null at once.
  void clear();
  // Writes additions that are still waiting for the delay.
  void flush();
  // Writes what is waiting, then never writes the file again (the program
  // is ending, or an uninstall is about to delete the file); later additions
  // stay in memory only.
  void close();
  const std::filesystem::path& file() const { return file_; }

 private:
  // Puts one entry at the top; the caller holds mu_. False for a clean one.
  bool insertLocked(const FileResult* r, const std::string& source);
  // Writes the whole list unless closed; the caller holds mu_. Failures are ignored.
  void saveLocked();
  // After a change: writes now, or leaves it to the writer.
  void changedLocked();
  // The writer thread's loop: one write per delay while additions come.
  void writeLoop();

  std::filesystem::path file_;
  std::function<TimePoint()> now_;
  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<HistoryEntry> list_;
  bool dirty_ = false;   // changed since the last write
  bool closed_ = false;  // no more writes
  bool stop_ = false;    // the writer ends
  std::thread writer_;
};

// The /api/history answer: {"items": list}, null when the list is empty.
Json historyJson(const std::vector<HistoryEntry>& list);

}  // namespace kes
