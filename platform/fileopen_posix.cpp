// Opening files for reading on Linux: no link following, no blocking open,
// regular files only (decided on the open descriptor, not on the name).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/common_posix.h"
#include "platform/folder.h"
#include "platform/platform.h"

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

std::string sysText(int err) { return std::strerror(err); }

// Opens for reading, the access time left as it is where the system lets
// the program (its user's own files, or any file for one who may act as
// their owner): a look at a file is no use of it, and the first read after
// each change would otherwise write the file's record back to the disk.
// Elsewhere the system refuses the flag (EPERM) and the open is made
// again without it. O_NONBLOCK: a FIFO without a writer would otherwise
// hold the open forever.
int openForReading(int dir, const char* name) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  const int fd = ::openat(dir, name, kFlags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return ::openat(dir, name, kFlags);
}

}  // namespace

std::expected<InputFile, OpenError> InputFile::open(const fs::path& path) {
  return openAt(AT_FDCWD, path.c_str(), path);
}

std::expected<InputFile, OpenError> InputFile::openAt(int dir, const char* name, const fs::path& whole) {
  InputFile f;
  f.name_ = utf8(whole);
  const int fd = openForReading(dir, name);
  if (fd < 0) {
    const int err = errno;
    // ELOOP from O_NOFOLLOW means the last element is a link; a socket
    // answers ENXIO. Both are told apart from real failures by their type.
    struct stat lst {};
    if (::fstatat(dir, name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(lst.st_mode))
        return std::unexpected(OpenError{OpenError::Kind::Link, "open " + f.name_ + ": is a symbolic link"});
      if (!S_ISREG(lst.st_mode))
        return std::unexpected(OpenError{OpenError::Kind::NotRegular, "open " + f.name_ + ": not a regular file"});
    }
    return std::unexpected(OpenError{OpenError::Kind::System, "open " + f.name_ + ": " + sysText(err)});
  }
  f.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenError{OpenError::Kind::System, "stat " + f.name_ + ": " + sysText(errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{OpenError::Kind::NotRegular, "open " + f.name_ + ": not a regular file"});
  // O_NONBLOCK stays set: Linux ignores it for reads of a regular file, the
  // only kind handed out, and clearing it was one more call per file.
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  f.mode_ = static_cast<unsigned>(st.st_mode & 07777);
  f.opened_ = posix::identityOf(st);
  return f;
}

namespace {

// Whether the open `fd` is a regular file within the sizes.
bool regularWithin(int fd, std::uint64_t minSize, std::uint64_t maxSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size >= minSize && size <= maxSize;
}

// One pread at the start of `fd`, EINTR retried.
ssize_t readHead(int fd, char* buf, std::size_t want) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, want, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// fileStartsWith for `name` relative to the folder `dir` (AT_FDCWD: a
// whole path). `listedRegular`: the folder's listing gave it as a regular
// file, so most likely it is one and the read can come before the look at
// its type and size. The read asks for the bytes the smallest size needs
// as well: a regular file gives fewer only at its end. A FIFO or socket
// put in its place fails the read, a folder too; whatever reads still has
// its type and size asked before a yes.
bool startsWithAt(int dir, const char* name, std::uint64_t minSize, std::uint64_t maxSize,
                  std::string_view head, bool listedRegular) {
  const int fd = openForReading(dir, name);
  if (fd < 0) return false;
  bool yes = false;
  char buf[256];
  const std::size_t want = std::min(head.size(), std::size_t{16});
  const std::uint64_t atLeast = std::max<std::uint64_t>(minSize, want);
  if (listedRegular && atLeast <= sizeof buf && atLeast > 0) {
    const ssize_t n = readHead(fd, buf, static_cast<std::size_t>(atLeast));
    yes = n == static_cast<ssize_t>(atLeast) && std::string_view(buf, want) == head &&
          regularWithin(fd, std::max<std::uint64_t>(minSize, head.size()), maxSize);
  } else if (regularWithin(fd, std::max<std::uint64_t>(minSize, head.size()), maxSize)) {
    const ssize_t n = readHead(fd, buf, want);
    yes = n == static_cast<ssize_t>(want) && std::string_view(buf, want) == head;
  }
  ::close(fd);
  return yes;
}

}  // namespace

bool fileStartsWith(const fs::path& path, std::uint64_t minSize, std::uint64_t maxSize,
                    std::string_view head) {
  return startsWithAt(AT_FDCWD, path.c_str(), minSize, maxSize, head, false);
}

bool Folder::fileStartsWith(const fs::path::string_type& name, DirEntry::Type listed,
                            std::uint64_t minSize, std::uint64_t maxSize, std::string_view head) {
  const bool listedRegular = listed == DirEntry::Type::File;
  // A folder that no longer opens: its files by their whole paths, as
  // before it was listed.
  const int dir = descriptor();
  if (dir < 0) return startsWithAt(AT_FDCWD, (dir_ / name).c_str(), minSize, maxSize, head, listedRegular);
  return startsWithAt(dir, name.c_str(), minSize, maxSize, head, listedRegular);
}

std::expected<InputFile, OpenError> Folder::openFile(const fs::path::string_type& name) {
  const fs::path whole = dir_ / name;
  // A folder that no longer opens: the file by its whole path.
  const int dir = descriptor();
  if (dir < 0) return InputFile::openAt(AT_FDCWD, whole.c_str(), whole);
  return InputFile::openAt(dir, name.c_str(), whole);
}

std::optional<FileIdentity> InputFile::identity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return posix::identityOf(st);
}

InputFile::InputFile(InputFile&& o) noexcept
    : handle_(o.handle_), size_(o.size_), mode_(o.mode_), opened_(o.opened_), name_(std::move(o.name_)) {
  o.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    size_ = o.size_;
    mode_ = o.mode_;
    opened_ = o.opened_;
    name_ = std::move(o.name_);
    o.handle_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::size_t, Error> InputFile::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected("read " + name_ + ": " + sysText(errno));
  }
}

std::expected<std::size_t, Error> InputFile::readAt(std::uint64_t offset,
                                                          std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), out.data() + got, out.size() - got,
                        static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read " + name_ + ": " + sysText(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // Short of the size at open the read goes on (the file may have been
    // cut since, or the system gave part); at that size asking again could
    // only answer 0.
    if (offset + got >= size_) break;
  }
  return got;
}

}  // namespace kes::platform
