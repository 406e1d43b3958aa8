// POSIX files: owner-only folders and files, atomic replace, and drive
// types read from the mount table.
#include "platform/filelook.h"
#include "platform/filesync.h"
#include "platform/folder.h"
#include "platform/filetime.h"
#include "platform/common_posix.h"
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace kes::platform {
namespace fs = std::filesystem;

using posix::errnoText;

namespace {

// The entries of an open listing, which it then closes. `failed`, when
// given, tells whether the listing ended on an error rather than at its end.
std::vector<DirEntry> readEntries(DIR* d, bool* failed = nullptr) {
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {  // the end, or an error: the list stops either way
      if (failed) *failed = errno != 0;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    DirEntry de;
    de.name = n;
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      // Some file systems leave the type to a look of its own.
      struct stat st {};
      if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
    }
    switch (t) {
      case DT_REG: de.type = DirEntry::Type::File; break;
      case DT_DIR: de.type = DirEntry::Type::Dir; break;
      case DT_LNK: de.type = DirEntry::Type::Link; break;
      case DT_UNKNOWN: de.type = DirEntry::Type::Unknown; break;
      default: de.type = DirEntry::Type::Other; break;
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<std::vector<DirEntry>> listDir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  return readEntries(d);
}

int Folder::descriptor() {
  // The same open as opendir's.
  if (descriptor_ < 0) descriptor_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  return descriptor_;
}

std::optional<std::vector<DirEntry>> Folder::listing(bool* failed) {
  release();
  // The listing gets a copy of the descriptor and the folder keeps its own
  // for the looks at its files.
  const int fd = descriptor();
  if (fd < 0) return std::nullopt;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    release();
    return std::nullopt;
  }
  return readEntries(d, failed);
}

void Folder::release() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

std::optional<FileIdentity> posix::identityOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  id.id = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return posix::identityOf(st);
}

namespace {

std::optional<FileLook> lookOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileLook l;
  l.size = static_cast<std::uint64_t>(st.st_size);
  l.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return l;
}

}  // namespace

std::optional<FileLook> lookFile(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return lookOf(st);
}

std::optional<FileLook> Folder::lookFile(const fs::path::string_type& name) {
  // A folder that does not open (one that may be searched but not read,
  // say): its files by their whole paths.
  const int dir = descriptor();
  if (dir < 0) return platform::lookFile(dir_ / name);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) return std::nullopt;
  return lookOf(st);
}

std::chrono::nanoseconds sinceWritten(const FileIdentity& id) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return std::chrono::nanoseconds(ns - id.mtime);
}

bool makeOwnerOnlyDirs(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Create each missing level with 0700, as the parents are ours too.
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

std::expected<void, Error> writeFileAtomic(const fs::path& path, std::string_view data) {
  return writeFileAtomic(path, data, Sync::disk);
}

namespace {

// Writes all of `data` from the start of the open file: 0, or the errno.
int writeWhole(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(w);
  }
  return 0;
}

// Creates `path`, where nothing may be yet, owner-only, holding `data`,
// flushed to the disk when `flush` says; on failure nothing is left there.
Status createWith(const fs::path& path, std::string_view data, bool flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + errnoText(errno));
  int e = writeWhole(fd, data);
  if (e == 0 && flush && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(path.c_str());
    return std::unexpected("write " + path.string() + ": " + errnoText(e));
  }
  return {};
}

// Where a file written without a flush keeps the version before last: beside
// it under a hidden name, never taken for one of its folder's own files.
fs::path spareOf(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().native() + ".spare");
}

// For a write left to the cache: the new bytes go into the spare (the
// version before last, or a new file), which then trades places with `path`
// in one step. Readers still see the whole old file or the whole new one,
// and the file system neither makes nor frees a file per write, which on a
// folder that changes often is most of a write's cost. Nothing when places
// cannot be traded here: the write goes the usual way.
std::optional<Status> writeThroughSpare(const fs::path& path, std::string_view data) {
  struct stat at {};
  // Places are traded only with a file: a link or folder at the path is
  // replaced, or refused, as a rename would.
  if (::lstat(path.c_str(), &at) != 0 || !S_ISREG(at.st_mode)) return std::nullopt;
  const fs::path spare = spareOf(path);
  int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Something that is no file of ours took the name: it goes, and the
    // next write starts a spare again.
    ::unlink(spare.c_str());
    return std::nullopt;
  }
  struct stat st {};
  // Only this user's own file with no other name is written through; the
  // file becomes `path` and keeps its owner-only mode.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    ::unlink(spare.c_str());
    return std::nullopt;
  }
  auto fail = [&](const char* what, const fs::path& p, int e) -> std::optional<Status> {
    if (fd >= 0) ::close(fd);
    ::unlink(spare.c_str());
    return Status(std::unexpected(Error(std::string(what) + " " + p.string() + ": " + errnoText(e))));
  };
  if (const int e = writeWhole(fd, data); e != 0) return fail("write", spare, e);
  // A shorter text than the version before last: its tail goes.
  if (static_cast<std::uint64_t>(st.st_size) > data.size() && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return fail("write", spare, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("write", spare, errno);
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return Status{};
  // No trading on this file system (or the file went meanwhile): the new
  // file takes the name, and the next write starts a spare again.
  if (::rename(spare.c_str(), path.c_str()) == 0) return Status{};
  return fail("rename", path, errno);
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, Sync sync) {
  if (sync == Sync::cache)
    if (auto done = writeThroughSpare(path, data)) return *done;
  std::uint8_t rnd[6];
  randomBytes(rnd);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2],
                rnd[3], rnd[4], rnd[5]);
  fs::path tmp = path;
  tmp += std::string(suffix) + ".tmp";
  if (auto made = createWith(tmp, data, sync == Sync::disk); !made) return made;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("rename " + path.string() + ": " + errnoText(e));
  }
  return {};
}

Status writeNewFile(const fs::path& path, std::string_view data) { return createWith(path, data, true); }

Status syncToDisk(const fs::path& path) {
  // Read-only is enough for fsync, and a folder opens no other way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error("open " + path.string() + ": " + errnoText(errno)));
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok) return std::unexpected(Error("sync " + path.string() + ": " + errnoText(e)));
  return {};
}

std::expected<std::string, Error> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("open " + path.string() + ": " + errnoText(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(Error("read " + path.string()));
  return std::move(ss).str();
}

// ---- drives ----------------------------------------------------------------

int driveType(const std::string& root) {
  if (root.empty() || root.find('\0') != std::string::npos) return 0;
  std::string want = root;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, rest, found;
  bool mounted = false;
  // The last matching line is the mount that is visible at that point.
  while (mounts >> dev >> dir && std::getline(mounts, rest)) {
    if (dir == want) {
      mounted = true;
      found = dev;
    }
  }
  if (!mounted) return 1;
  if (found.rfind("/dev/", 0) != 0) return 3;
  std::error_code ec;
  fs::path sys = fs::canonical(fs::path("/sys/class/block") / fs::path(found).filename(), ec);
  if (ec) return 3;
  // A partition's removable flag lives on its parent disk.
  for (fs::path p = sys; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::ifstream f(p / "removable");
    char c = 0;
    if (f >> c) return c == '1' ? 2 : 3;
  }
  return 3;
}


}  // namespace kes::platform
namespace kes::platform {

std::vector<std::string> removableDrives() {
  auto text = readFile("/proc/mounts");
  if (!text) return {};
  return removableMounts(parseProcMounts(*text), "/sys/block");
}

}  // namespace kes::platform
