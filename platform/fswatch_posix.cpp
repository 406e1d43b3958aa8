// Linux side of the tree watch: inotify with one watch per folder. The
// kernel reports changes per folder only, so new folders are armed as they
// appear, breadth first so that a watch limit leaves out the deepest
// folders rather than the ones nearest the root.
//
// Each watched folder is kept as its parent's watch and its own name, so
// the memory per folder does not grow with its depth; full paths are put
// together only when a change is reported or a folder is listed.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace kes::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// How many of the folders refused at the watch limit are remembered as
// probes: one of them taking a watch again tells that there is room.
constexpr std::size_t kMaxProbes = 64;

// How long the watch waits after a batch of changes for more to gather.
constexpr int kGatherMs = 20;

// One watched folder: the watch of the folder it sits in (-1 for the root)
// and its name there (the whole resolved path for the root).
struct Dir {
  int parent = -1;
  std::string name;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// Lists the entries of `dir` without following a link in its place and
// calls `each(name, isDir)`; entries whose type the directory does not
// record are looked up without following links. False when the folder
// cannot be opened.
template <class F>
bool listDir(const std::string& dir, F&& each) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    each(std::string_view(n), isDir);
  }
  ::closedir(d);
  return true;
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
  int rootWd = -1;
  std::unordered_map<int, Dir> dirs;
  // Folders refused at the watch limit (their parent's watch and name).
  std::vector<Dir> probes;

  // The full path of a watched folder; empty when its chain is broken (a
  // folder above it lost its watch).
  std::string pathOf(int wd) const {
    std::vector<const std::string*> parts;
    for (int w = wd; w != -1;) {
      auto it = dirs.find(w);
      if (it == dirs.end() || parts.size() > dirs.size()) return {};
      parts.push_back(&it->second.name);
      w = it->second.parent;
    }
    // Put together in place: appending to a copy per level made a deep
    // folder cost its depth squared.
    std::size_t n = 0;
    for (const std::string* part : parts) n += part->size() + 1;
    std::string p;
    p.reserve(n);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!p.empty() && p.back() != '/') p += '/';
      p += **it;
    }
    return p;
  }

  struct Added {
    int wd = -1;
    bool fresh = false;  // the folder had no watch before
  };

  // One watch on `path`, the folder `name` inside the folder of `parent`.
  // A folder renamed inside the tree keeps its watch: the kernel hands back
  // the same descriptor, and only its record changes.
  Added addWatch(int parent, std::string_view name, const std::string& path) {
    int wd = ::inotify_add_watch(fd, path.c_str(), kDirMask);
    if (wd < 0) {
      if (errno == ENOSPC) {
        limit = true;
        if (probes.size() < kMaxProbes) probes.push_back({parent, std::string(name)});
      }
      return {};
    }
    auto [it, fresh] = dirs.try_emplace(wd, Dir{parent, std::string(name)});
    if (!fresh && wd != rootWd) {
      it->second.parent = parent;
      it->second.name.assign(name);
    }
    count = dirs.size();
    return {wd, fresh};
  }

  bool admitted(const std::string& path) const {
    return !hooks.enterDir || hooks.enterDir(fs::path(path));
  }

  // Watches the folders below `top` (already watched) that enterDir
  // admits. With `reportFiles`, files already inside are reported: they may
  // have been written before the watch on their folder existed. Folders
  // that already had a watch are entered too (a re-walk after the limit).
  void armBelow(int top, bool reportFiles) {
    std::deque<int> todo{top};
    while (!todo.empty()) {
      const int wd = todo.front();
      todo.pop_front();
      const std::string dir = pathOf(wd);
      if (dir.empty()) continue;
      listDir(dir, [&](std::string_view name, bool isDir) {
        if (!isDir) {
          if (reportFiles && hooks.onFile) hooks.onFile(fs::path(join(dir, name)));
          return;
        }
        // After the limit bit, further attempts would only cost system
        // calls; a few refused folders are kept as probes.
        if (limit) {
          if (probes.size() < kMaxProbes) probes.push_back({wd, std::string(name)});
          return;
        }
        const std::string p = join(dir, name);
        if (!admitted(p)) return;
        if (Added a = addWatch(wd, name, p); a.wd >= 0) todo.push_back(a.wd);
      });
    }
  }

  // Called now and then while folders are left out at the watch limit:
  // one system call on a remembered refused folder tells whether there is
  // room again (the limit was raised, or watches were given back). Then the
  // whole tree is walked again and every folder still without a watch gets
  // one, as far as the limit allows.
  void retryUnarmed() {
    if (!limit) return;
    bool room = probes.empty();
    while (!probes.empty() && !room) {
      const Dir pr = probes.back();
      const std::string parent = pathOf(pr.parent);
      const std::string p = parent.empty() ? std::string() : join(parent, pr.name);
      if (p.empty()) {
        probes.pop_back();
        room = probes.empty();
        continue;
      }
      if (addWatch(pr.parent, pr.name, p).wd >= 0) {
        room = true;
      } else if (limit) {
        return;
      } else {
        probes.pop_back();  // gone or no longer a folder
        room = probes.empty();
      }
    }
    probes.clear();
    limit = false;
    armBelow(rootWd, false);
  }

  void closeAll() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    rootWd = -1;
    dirs.clear();
    probes.clear();
    count = 0;
    armed = false;
  }

  // Arms the root and everything below it; the error text on failure.
  std::string arm() {
    // The profile folder itself may be a link (a home moved to another
    // disk): the watch follows it to the real folder, and changes are
    // reported under the real path.
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (ec) return "cannot watch " + root.string() + ": " + ec.message();
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "cannot watch " + root.string() + ": not a folder";
    int wd = ::inotify_add_watch(fd, real.c_str(), kDirMask);
    if (wd < 0) return "cannot watch " + root.string() + ": " + std::strerror(errno);
    rootWd = wd;
    dirs.emplace(wd, Dir{-1, real.string()});
    count = dirs.size();
    armBelow(rootWd, false);
    return {};
  }

  // Handles one change record; false when the watch must end (`err` set).
  bool handle(const inotify_event& ev, std::string& err) {
    // A lost batch: nothing to replay, the poller still covers the key folders.
    if (ev.mask & IN_Q_OVERFLOW) return true;
    if (ev.mask & IN_IGNORED) {
      if (ev.wd == rootWd) {
        err = "watch root removed";
        return false;
      }
      dirs.erase(ev.wd);
      count = dirs.size();
      return true;
    }
    if (ev.len == 0 || ev.name[0] == '\0' || !dirs.contains(ev.wd)) return true;
    const std::string dir = pathOf(ev.wd);
    if (dir.empty()) return true;
    const std::string_view name(ev.name);
    std::string p = join(dir, name);
    if (ev.mask & IN_ISDIR) {
      if (!(ev.mask & (IN_CREATE | IN_MOVED_TO)) || !admitted(p)) return true;
      if (limit) {
        if (probes.size() < kMaxProbes) probes.push_back({ev.wd, std::string(name)});
        return true;
      }
      // A folder without a watch so far is new or moved in from outside
      // the watched tree (or from an excluded place): its files may have
      // been written before its watch existed, so they are reported as if
      // they had just appeared. A folder renamed inside the tree kept its
      // watch and brings nothing new.
      if (Added a = addWatch(ev.wd, name, p); a.wd >= 0 && a.fresh) armBelow(a.wd, true);
      return true;
    }
    if (hooks.onFile) hooks.onFile(fs::path(std::move(p)));
    return true;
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
  if (std::string err = m.arm(); !err.empty()) {
    m.closeAll();
    return err;
  }
  m.armed = true;

  using Steady = std::chrono::steady_clock;
  const auto retryEvery = m.hooks.retryUnarmed;
  Steady::time_point nextRetry = Steady::now() + retryEvery;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    // Folders left out at the watch limit are tried again now and then,
    // also while changes keep coming.
    int timeout = -1;
    if (m.limit && retryEvery.count() > 0) {
      const auto now = Steady::now();
      if (now >= nextRetry) {
        m.retryUnarmed();
        nextRetry = now + retryEvery;
      }
      if (m.limit)
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(nextRetry - now).count());
    }
    pollfd fds[2] = {{m.fd, POLLIN, 0}, {m.stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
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
    if (ready == 0) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(m.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      std::string err = std::string("read: ") + std::strerror(errno);
      m.closeAll();
      return err;
    }
    // A file's write brings several changes (made, then written to), most
    // often next to each other in one read: a file's change right after a
    // change of the same file tells nothing the first did not.
    const inotify_event* lastFile = nullptr;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const bool fileChange = ev->len > 0 && !(ev->mask & (IN_ISDIR | IN_IGNORED | IN_Q_OVERFLOW));
      if (fileChange && lastFile != nullptr && lastFile->wd == ev->wd &&
          std::strncmp(lastFile->name, ev->name, std::max(lastFile->len, ev->len)) == 0)
        continue;
      lastFile = fileChange ? ev : nullptr;
      std::string err;
      if (!m.handle(*ev, err)) {
        m.closeAll();
        return err;
      }
    }
    // In a burst every change would otherwise wake this loop by itself: a
    // short pause gathers the next ones into one read (the files wait
    // seconds to settle anyway), and a stop still ends the pause at once.
    if (n < static_cast<ssize_t>(sizeof buf)) {
      pollfd stop = {m.stopFd, POLLIN, 0};
      (void)::poll(&stop, 1, kGatherMs);
    }
  }
}

}  // namespace kes::platform
