// The verdict cache: the local scan's result for each file version, kept in
// the data folder across runs, so that a file unchanged since its last scan
// is not read again. Scan runs, real-time protection and the process
// watcher share one store. Outside opinions (hash reputation, Defender,
// VirusTotal) are never cached here: their callers still ask them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/result.h"
#include "platform/platform.h"

namespace kes {

// Raised whenever a check or rule of the engine changes what a file is
// judged, so that results of the engine before are not trusted.
inline constexpr int kEngineRevision = 1;
// The program's version and the engine revision: results stored under
// another one are dropped when the file is read.
std::string engineVersion();

class ScanCache {
 public:
  // Entries kept; past it the least recently used tenth is dropped.
  static constexpr std::size_t kLimit = 50000;
  // How long a change made outside a scan run (real-time protection, the
  // process watcher) may wait before the file is written.
  static constexpr auto kSaveEvery = std::chrono::minutes(5);

  ScanCache(std::filesystem::path file, std::string engine, std::size_t limit = kLimit);

  // Reads the file. Missing: empty. Damaged: set aside (renamed beside
  // itself) and empty, so the next save writes a new one. Written by
  // another engine: empty.
  void load();
  // The stored result for `path` when the file's identity is the one it
  // was scanned with (Path and Size filled in); nothing otherwise.
  std::optional<FileResult> lookup(const std::string& path, const platform::FileIdentity& id);
  // Keeps the local result of `path` scanned at identity `id`.
  void store(const std::string& path, const platform::FileIdentity& id, const FileResult& r);
  // Writes the whole file atomically when something changed since the last
  // write (at the end of every scan run).
  Status save();
  // Writes only when something changed and the last write is older than
  // kSaveEvery.
  void saveSoon();
  // Writes what changed and makes every later write do nothing: called
  // right before the process ends (and before the uninstall deletes the
  // file, so that a run ending meanwhile does not write it back).
  void close();

  std::size_t size() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Entry {
    platform::FileIdentity id;
    std::string sha256;
    int score = 0;
    std::string verdict;
    std::vector<Finding> findings;
    std::uint64_t used = 0;  // the use counter at the last lookup or store
  };
  void trimLocked();

  std::filesystem::path file_;
  std::string engine_;
  std::size_t limit_;
  mutable std::mutex mu_;
  std::mutex saveMu_;  // writes one at a time, in order
  bool closed_ = false;  // under saveMu_: no more writes
  std::unordered_map<std::string, Entry> map_;
  std::uint64_t clock_ = 0;
  std::uint64_t changes_ = 0;  // changes since the last write
  // When the last write's kSaveEvery is over (steady clock ticks), readable
  // without the lock: saveSoon() comes after every scan, and before then it
  // has nothing to ask the lock.
  static std::chrono::steady_clock::rep dueFromNow() {
    return (std::chrono::steady_clock::now() + kSaveEvery).time_since_epoch().count();
  }
  std::atomic<std::chrono::steady_clock::rep> saveDue_{dueFromNow()};
};

// The local scan of one file.
using LocalScan = std::function<std::expected<std::optional<FileResult>, Error>(const std::string&)>;

// One file through the cache: the stored result when its identity is
// unchanged, else `scan`, whose result is stored when the file's identity
// is the same after the scan as before it (a file written while it was
// read is not remembered). Without a cache, just `scan`.
std::expected<std::optional<FileResult>, Error> cachedScan(ScanCache* cache, const std::string& path,
                                                                 const LocalScan& scan);

// The local scan of one file that is already open at the path.
using OpenScan =
    std::function<std::expected<std::optional<FileResult>, Error>(const std::string&, platform::InputFile&)>;

// The same as cachedScan with the file opened once, here: both identities
// are taken from the open file rather than by path, and `scan` reads that
// same open file. A path that opens as no regular file (a link, a folder, a
// FIFO) gives nothing and no error, as scanFile does; one that cannot be
// opened gives its stored result while the path's identity is unchanged,
// else the open's error.
std::expected<std::optional<FileResult>, Error> cachedScanFile(ScanCache* cache, const std::string& path,
                                                                     const OpenScan& scan);

// The same for a file the caller opened (or failed to open) at the path
// beforehand: `opened` is what InputFile::open gave for it, closed here
// once the scan is over.
std::expected<std::optional<FileResult>, Error> cachedScanFile(
    ScanCache* cache, const std::string& path, std::expected<platform::InputFile, platform::OpenError> opened,
    const OpenScan& scan);

}  // namespace kes
