// Linux side of the tree watch: inotify with one watch per folder. The
// kernel reports changes per folder only, so new folders are armed as they
// appear, breadth first so that a watch limit leaves out the deepest
// folders rather than the ones nearest the root.
#include "platform/platform.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool isRealDir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

struct TreeWatch::Impl {
  fs::path root;
  Hooks hooks;
  int stopFd = -1;
  std::atomic<bool> armed{false};
  std::atomic<bool> limit{false};
  std::atomic<std::size_t> count{0};

  // Owned by the thread of run().
  int fd = -1;
  std::unordered_map<int, fs::path> dirs;

  // One watch on `dir`; false when the system refused it.
  bool addWatch(const fs::path& dir) {
    int wd = ::inotify_add_watch(fd, dir.c_str(), kDirMask);
    if (wd < 0) {
      if (errno == ENOSPC) limit = true;
      return false;
    }
    // A folder renamed inside the tree keeps its watch; the kernel hands
    // back the same descriptor and only the path changes.
    dirs[wd] = dir;
    count = dirs.size();
    return true;
  }

  // Watches the folders below `top` (already watched) that enterDir
  // admits. With `reportFiles`, files already inside are reported: they may
  // have been written before the watch on their folder existed.
  void armBelow(const fs::path& top, bool reportFiles) {
    std::deque<fs::path> todo{top};
    bool full = false;  // after the limit bit, further attempts only cost system calls
    while (!todo.empty()) {
      fs::path dir = std::move(todo.front());
      todo.pop_front();
      std::error_code ec;
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code sec;
        auto type = it->symlink_status(sec).type();
        if (sec) continue;
        if (type == fs::file_type::directory) {
          if (full || (hooks.enterDir && !hooks.enterDir(p))) continue;
          if (addWatch(p))
            todo.push_back(p);
          else if (limit)
            full = true;
        } else if (reportFiles && hooks.onFile) {
          hooks.onFile(p);
        }
      }
    }
  }

  void closeAll() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    dirs.clear();
    count = 0;
    armed = false;
  }
};

TreeWatch::TreeWatch(fs::path root, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->hooks = std::move(hooks);
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TreeWatch::~TreeWatch() {
  impl_->closeAll();
  if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

void TreeWatch::stop() {
  std::uint64_t one = 1;
  if (impl_->stopFd >= 0) (void)!::write(impl_->stopFd, &one, sizeof one);
}

bool TreeWatch::armed() const { return impl_->armed; }
std::size_t TreeWatch::watchedDirs() const { return impl_->count; }
bool TreeWatch::limitReached() const { return impl_->limit; }

std::string TreeWatch::run() {
  Impl& m = *impl_;
  if (m.stopFd < 0) return "eventfd failed";
  m.fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m.fd < 0) return std::string("inotify_init1: ") + std::strerror(errno);
  const bool isDir = isRealDir(m.root);
  if (!isDir || !m.addWatch(m.root)) {
    const int e = errno;
    std::string err =
        "cannot watch " + m.root.string() + ": " + (isDir ? std::strerror(e) : "not a folder");
    m.closeAll();
    return err;
  }
  const int rootWd = m.dirs.begin()->first;
  m.armBelow(m.root, false);
  m.armed = true;

  alignas(inotify_event) char buf[65536];
  for (;;) {
    pollfd fds[2] = {{m.fd, POLLIN, 0}, {m.stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::string err = std::string("poll: ") + std::strerror(errno);
      m.closeAll();
      return err;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t v = 0;
      (void)!::read(m.stopFd, &v, sizeof v);
      m.closeAll();
      return {};
    }
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(m.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      std::string err = std::string("read: ") + std::strerror(errno);
      m.closeAll();
      return err;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // A lost batch: nothing to replay, the poller still covers the key folders.
      if (ev->mask & IN_Q_OVERFLOW) continue;
      if (ev->mask & IN_IGNORED) {
        if (ev->wd == rootWd) {
          m.closeAll();
          return "watch root removed";
        }
        m.dirs.erase(ev->wd);
        m.count = m.dirs.size();
        continue;
      }
      auto it = m.dirs.find(ev->wd);
      if (it == m.dirs.end() || ev->len == 0 || ev->name[0] == '\0') continue;
      fs::path p = it->second / ev->name;
      if (ev->mask & IN_ISDIR) {
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && (!m.hooks.enterDir || m.hooks.enterDir(p))) {
          // A folder that is new, not merely moved, may already hold files
          // written before its watch existed.
          if (m.addWatch(p)) m.armBelow(p, (ev->mask & IN_CREATE) != 0);
        }
        continue;
      }
      if (m.hooks.onFile) m.hooks.onFile(p);
    }
  }
}

}  // namespace kes::platform
