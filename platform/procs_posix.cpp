// Running processes on Linux, read from /proc: one directory listing, and
// per process one small read (the command name) and one link lookup.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common_posix.h"
#include "platform/platform.h"

namespace kes::platform {

int posix::procEntryPid(const char* name) {
  long v = 0;
  if (*name == '\0') return 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    v = v * 10 + (*c - '0');
    if (v > 0x7fffffff) return 0;
  }
  return static_cast<int>(v);
}

std::string posix::errnoText(int e) { return std::strerror(e); }

namespace {

std::string procFile(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The command name from /proc/PID/comm without its line end.
std::string commName(int pid) {
  const std::string file = procFile(pid, "comm");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

}  // namespace

std::string imagePath(int pid) {
  if (pid <= 0) return {};
  const std::string link = procFile(pid, "exe");
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  // An image replaced or removed since the start keeps running; the link
  // then names the old path with this mark after it.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<Proc> listProcs() {
  std::vector<Proc> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    const int pid = posix::procEntryPid(d->d_name);
    if (pid == 0) continue;
    Proc p;
    p.PID = pid;
    p.Name = commName(pid);
    p.Path = imagePath(pid);
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  return out;
}

std::expected<void, Error> killProc(int pid) {
  if (pid <= 0) return std::unexpected(std::string("invalid process id"));
  if (::kill(pid, SIGKILL) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<void, KillRefusal> killRunningImage(int pid, std::string_view image) {
  if (pid <= 0) return std::unexpected(KillRefusal{true, "invalid process id"});
  // The descriptor names this very process: if it ends and its ID is
  // reused after this point, the signal below fails instead of reaching
  // the newcomer.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(KillRefusal{err == ESRCH, std::strerror(err)});
  }
  const int pfd = static_cast<int>(fd);
  if (imagePath(pid) != image) {
    ::close(pfd);
    return std::unexpected(KillRefusal{true, "another image"});
  }
  const long rc = ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0);
  const int err = errno;
  ::close(pfd);
  if (rc != 0) return std::unexpected(KillRefusal{err == ESRCH, std::strerror(err)});
  return {};
}

}  // namespace kes::platform
