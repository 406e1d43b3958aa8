// The quarantine: files taken out of their place, kept unchanged in a
// private folder and listed in index.json, so they can be restored or
// deleted later. A file that cannot be deleted is stored and marked pending.
//
// Crash safety: before a file is moved, a record of the item (ID + ".json":
// its original path, the real path of its folder, its mode, the time) is
// written beside where its stored copy will lie. Copies made by streaming
// are written under a ".part" name and renamed when complete. Each start
// reconciles the folder: leftover temporary and partial files are removed,
// a listed item whose copy is gone is dropped, and every stored copy that
// the index does not list is listed again from its record (or, without one,
// under an empty original path), its hash taken from the stored bytes. So a
// file is always at its place, in the quarantine, or both; never neither.
// A damaged index is set aside (renamed beside itself with a time stamp)
// and rebuilt the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/filesync.h"

namespace kes {

// One quarantined file.
struct QItem {
  std::string ID;      // 16 lowercase hex digits; names the stored copy ID + ".tvq"
  std::string Orig;    // the original path exactly as the caller gave it
  std::string SHA256;  // content hash taken just before the move
  std::string Time;    // local "YYYY-MM-DD HH:MM"
  bool Pending = false;  // copy stored, original still in place

  bool operator==(const QItem&) const = default;
};

// `pending` is left out while false.
Json toJson(const QItem& q);

// An error of the file moves. Copies share an identity, so the "locked"
// sentinel is recognised by what it is, not by its text.
class FileError {
 public:
  explicit FileError(std::string text);
  const std::string& text() const { return *id_; }
  // True when both are copies of the same error object.
  bool is(const FileError& other) const { return id_ == other.id_; }

 private:
  std::shared_ptr<const std::string> id_;
};

// The copy is complete but the original could not be removed.
const FileError& lockedError();

// The file operations the quarantine makes. Each answers an error code (empty
// on success). Tests replace single operations to make the failures that a
// real file system will not produce on demand (an undeletable file for root,
// a full disk).
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code remove(const std::filesystem::path& p);
  // Adds the owner's write permission (clears the read-only attribute on
  // Windows); nothing else is widened and a link is never followed. `before`
  // receives the permissions to put back, when they were changed.
  virtual std::error_code makeWritable(const std::filesystem::path& p,
                                       std::optional<std::filesystem::perms>& before);
  // Puts back permissions that makeWritable changed (never through a link).
  virtual void restorePerms(const std::filesystem::path& p, std::filesystem::perms perms);
  // Streams `from` into `to`, which is created exclusively, owner read/write.
  // On failure the partial destination is deleted. Answers the error's text.
  virtual Status copyExclusive(const std::filesystem::path& from, const std::filesystem::path& to);
  // Flushes a file's bytes, or a folder's entries, to the disk.
  virtual Status flush(const std::filesystem::path& p);
  // Writes a state file whole and atomically, owner-only, flushed as `sync` says.
  virtual Status writeFile(const std::filesystem::path& p, std::string_view data, platform::Sync sync);
  // Creates a file that must not exist yet, owner-only, flushed to the disk.
  virtual Status writeNew(const std::filesystem::path& p, std::string_view data);
};

// Deletes `p`: a missing file is no error; a refusal is retried once after
// making the file writable, and then answers the first refusal with the
// file's permissions put back.
std::optional<FileError> removeHard(FileOps& ops, const std::filesystem::path& p);
// Rename, else rename after making it writable, else copy and removeHard;
// answers lockedError() when the copy stands but the source stays. A copy
// is streamed to `staging` (when given) and renamed to `to` once complete;
// its bytes and its name are flushed to the disk before the source is
// removed, and a failed flush keeps the source. A failed move puts the
// source's permissions back.
std::optional<FileError> moveFile(FileOps& ops, const std::filesystem::path& from,
                                  const std::filesystem::path& to,
                                  const std::filesystem::path& staging = {});

// What a stored copy's own record keeps beside it.
struct QRecord {
  std::string ID;
  std::string Orig;
  std::string Dir;   // the real path of the original's folder at quarantine time
  unsigned Mode = 0; // the original's permission bits
  std::string Time;
};

// "Quarantine" inside "Torvelle" under LOCALAPPDATA (the roaming folder when
// that is empty); created owner-only on every call.
std::filesystem::path qDir();

class Quarantine {
 public:
  static constexpr auto kPendingEvery = std::chrono::seconds(300);

  // `dir` is the quarantine folder; `ops` the file layer; `elevate` runs a
  // PowerShell script with administrator rights (runElevated).
  explicit Quarantine(std::filesystem::path dir, std::shared_ptr<FileOps> ops = nullptr,
                      std::function<TimePoint()> now = Clock::now,
                      std::function<Status(std::string_view)> elevate = nullptr);

  // Isolates one file; on success the item is in the index.
  std::expected<QItem, Error> quarantine(const std::string& path);
  // One pass over the pending items: delete originals that can now go
  // (the pending-delete worker runs it at once, then every kPendingEvery).
  void cleanupPending();
  // Deletes a pending original with administrator rights.
  Status forcePending(const std::string& id);
  // Puts a stored file back, or cancels a pending one.
  Status restore(const std::string& id);
  // Deletes a stored copy for good.
  Status deleteQ(const std::string& id);

  // Brings the folder and the index into agreement (see the top of this
  // file); run by the constructor. Answers how many copies were listed again.
  std::size_t reconcile();

  // The index; missing, unreadable or unparsable counts as empty.
  std::vector<QItem> qIndex() const;
  // Writes the whole index atomically, owner-only; answers the write error.
  Status qSave(const std::vector<QItem>& items);
  // The /api/qlist answer: {"items": index}, null when there is no index.
  Json listJson() const;
  // The same answer as compact JSON text, made once per change of the index.
  std::shared_ptr<const std::string> listText() const;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path indexFile() const { return dir_ / "index.json"; }
  std::filesystem::path storedCopy(const std::string& id) const { return dir_ / (id + ".tvq"); }
  std::filesystem::path recordFile(const std::string& id) const { return dir_ / (id + ".json"); }

 private:
  void cleanupLocked();
  std::size_t reconcileLocked();
  // The index for a change: a damaged one is set aside and rebuilt first.
  std::vector<QItem> indexForChange();
  // Writes the index with `item` added last, as qSave(qIndex() + item)
  // would, without copying the items already listed.
  Status qAppend(const QItem& item);
  std::optional<QRecord> readRecord(const std::string& id) const;

  // The index as this store last wrote or read it, with the file's size and
  // time then; taken again from the file whenever those differ (another
  // writer, or the file gone).
  struct IndexView;
  std::shared_ptr<const IndexView> view() const;
  std::shared_ptr<const IndexView> readView() const;
  // Writes fileText_, the text of `v`, as the index, and keeps `v` as the
  // view once it is on disk. Under textMu_.
  Status writeView(std::shared_ptr<IndexView> v);

  std::filesystem::path dir_;
  std::shared_ptr<FileOps> ops_;
  std::function<TimePoint()> now_;
  std::function<Status(std::string_view)> elevate_;
  std::mutex mu_;  // the index and the stored copies
  mutable std::mutex viewMu_;  // only the pointer below; views never change
  mutable std::shared_ptr<const IndexView> view_;
  // The index's text as last written and the view it is the text of (none
  // when the write failed): an item added last only changes its end.
  std::mutex textMu_;
  std::string fileText_;
  std::shared_ptr<const IndexView> textOf_;
};

}  // namespace kes
