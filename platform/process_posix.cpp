// POSIX child processes: posix_spawn with a pipe for the output, the
// time-out, and the app window.
#include "platform/common_posix.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;

using posix::errnoText;

namespace {

struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  Argv(const std::string& prog, const std::vector<std::string>& args) {
    store.reserve(args.size() + 1);
    store.push_back(prog);
    for (const auto& a : args) store.push_back(a);
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Starts `exe` with stdin and stderr on /dev/null and stdout on `outFd`
// (or /dev/null when -1). Every other descriptor is closed in the child, so
// a browser or tool never inherits the listener.
std::expected<pid_t, Error> spawn(const fs::path& exe, const std::string& name,
                                        const std::vector<std::string>& args, int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal handling and their own process
  // group, so a kill at the time-out cannot reach this process.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  Argv argv(name, args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("fork/exec " + exe.native() + ": " + errnoText(rc));
  return pid;
}

std::string notFound(const std::string& program) {
  return "exec: \"" + program + "\": executable file not found in $PATH";
}

// How a reaped child ended, as its failure; nothing for code 0. A child
// stopped at its time-out counts as ended with code 1.
std::optional<Error> exitError(int status, bool timedOut) {
  if (timedOut) return Error::exited(1);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error::exited(code);
  }
  if (WIFSIGNALED(status)) return Error::signalled(WTERMSIG(status));
  return Error::exited(1);
}

// How long output from a child's own children is still read once the child
// has ended.
constexpr auto kGrace = 200ms;

int pollMs(steady_clock::time_point until) {
  const auto left = ceil<milliseconds>(until - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
}

// True once `pid` has ended. The child is left unreaped (WNOWAIT), so its
// process id, which is also its group's id, cannot be reused while the
// group is being killed.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not our child any more: nothing to wait for
  }
  return info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

fs::path findOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return program;
    return {};
  }
  std::string path = env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path cand = fs::path(dir) / program;
    std::error_code ec;
    if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

ChildResult runHidden(const std::string& program, const std::vector<std::string>& args,
                      milliseconds timeout) {
  ChildResult res;
  const auto deadline = steady_clock::now() + timeout;
  fs::path exe = findOnPath(program);
  if (exe.empty()) {
    res.err = notFound(program);
    return res;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = "pipe: " + errnoText(errno);
    return res;
  }
  auto pid = spawn(exe, program, args, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    res.err = pid.error();
    return res;
  }

  // The child leads its own process group: at the time-out the whole group
  // is killed, so nothing it started outlives the limit. Its own end is
  // noticed whether or not its output is still open: a grandchild may keep
  // the pipe after the child has exited, or the child may close its output
  // long before it ends. A pidfd wakes the wait at the child's end; where
  // there is none, the wait looks again every 50 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  bool timedOut = false;
  bool outputOpen = true;
  std::optional<steady_clock::time_point> endedAt;
  char buf[16384];
  for (;;) {
    if (!endedAt && hasEnded(*pid)) endedAt = steady_clock::now();
    if (endedAt && (!outputOpen || steady_clock::now() >= *endedAt + kGrace)) break;
    if (!endedAt && steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (outputOpen) p[n++] = {fds[0], POLLIN, 0};
    if (pidfd >= 0 && !endedAt) p[n++] = {pidfd, POLLIN, 0};
    int wait = pollMs(endedAt ? *endedAt + kGrace : deadline);
    if (pidfd < 0 && !endedAt) wait = std::min(wait, 50);
    if (::poll(p, n, wait) < 0 && errno != EINTR) break;
    if (!outputOpen) continue;
    for (;;) {
      const ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r > 0) {
        res.out.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) outputOpen = false;  // every writer is gone
      break;  // EAGAIN: nothing more for now
    }
  }
  // The rest of the group (a grandchild still holding the output, or
  // everything at the time-out) is killed before the child is reaped.
  if (timedOut) ::kill(*pid, SIGKILL);
  ::kill(-*pid, SIGKILL);
  const int status = reap(*pid);
  if (pidfd >= 0) ::close(pidfd);
  ::close(fds[0]);
  res.err = exitError(status, timedOut);
  return res;
}

std::expected<void, Error> startDetached(const std::string& program,
                                               const std::vector<std::string>& args, bool,
                                               std::optional<milliseconds> killAfter) {
  fs::path exe = findOnPath(program);
  if (exe.empty()) return std::unexpected(notFound(program));
  auto pid = spawn(exe, program, args, -1);
  if (!pid) return std::unexpected(pid.error());
  pid_t child = *pid;
  // A reaper per child, so nothing is left as a zombie; it also enforces
  // the kill time when one is asked for, on the child's whole group.
  std::thread([child, killAfter] {
    int status = 0;
    if (!killAfter) {
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    const auto deadline = steady_clock::now() + *killAfter;
    while (steady_clock::now() < deadline) {
      pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

fs::path selfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path{} : p;
}

int currentPid() { return static_cast<int>(::getpid()); }

void exitNow(int code) { std::_Exit(code); }


// ---- app window ------------------------------------------------------------

std::vector<fs::path> appModeBrowsers() {
  std::vector<fs::path> out;
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium", "chromium-browser"}) {
    fs::path p = findOnPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

void openAppWindow(const std::string& url) {
  for (const auto& b : appModeBrowsers()) {
    if (startDetached(b.string(), {"--app=" + url, "--window-size=1180,780"}, true, std::nullopt))
      return;
  }
  (void)startDetached("xdg-open", {url}, false, std::nullopt);
}


}  // namespace kes::platform
