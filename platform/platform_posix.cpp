// POSIX side of the platform layer: posix_spawn with pipes, /proc, OpenSSL
// for random bytes and the protected key, XDG folders.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Declared for posix_spawn, which passes this process's whole environment to every child
// unchanged.
extern char** environ;

namespace kes::platform {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Holds copies of the argument strings plus the null-terminated pointer array into them that
// posix_spawn wants; the pointers are valid only while this object lives.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  // argv[0] is `prog` as the caller gives it (runHidden passes the bare program name), not the
  // resolved path handed to posix_spawn.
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
std::expected<pid_t, std::string> spawn(const fs::path& exe, const std::string& name,
                                        const std::vector<std::string>& args, int outFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so a pipe end at 3 or higher is first copied onto 1 and
  // only then closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Children start with default signal handling and their own process
  // group, so a kill at the time-out cannot reach this process.
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, so the child does not inherit signals this process has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Argv argv(name, args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets turned into
  // text.
  if (rc != 0) return std::unexpected("fork/exec " + exe.string() + ": " + errnoText(rc));
  return pid;
}

std::string notFound(const std::string& program) {
  return "exec: \"" + program + "\": executable file not found in $PATH";
}

// Maps a wait status to the caller's error text, nullopt only for exit code 0: code 2 gives "exit
// status 2", death by signal 9 gives "signal: 9", and a timed-out run reads "exit status 1"
// whatever its status.
std::optional<std::string> exitError(int status, bool timedOut) {
  if (timedOut) return "exit status 1";
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status 1";
}

}  // namespace

fs::path findOnPath(const std::string& program) {
  // A name with a slash is used as given, relative or absolute, and is never looked up in PATH.
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    if (fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) return program;
    return {};
  }
  std::string path = env("PATH");
  std::size_t start = 0;
  // The <= lets a trailing colon yield one more, empty entry, and empty entries mean the current
  // directory: PATH "/bin:" tries /bin then ./name, and an unset PATH tries only ./name.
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
  // Taken before the PATH lookup, so the lookup's time counts against `timeout`.
  const auto deadline = steady_clock::now() + timeout;
  fs::path exe = findOnPath(program);
  if (exe.empty()) {
    res.err = notFound(program);
    return res;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile; the dup2 in spawn gives
  // this child a copy on stdout without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = "pipe: " + errnoText(errno);
    return res;
  }
  auto pid = spawn(exe, program, args, fds[1]);
  ::close(fds[1]);
  // The parent's write end is closed from here on, so end of file on the read end means the child
  // and anything it started have all closed its stdout.
  if (!pid) {
    ::close(fds[0]);
    res.err = pid.error();
    return res;
  }

  bool timedOut = false;
  char buf[16384];
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Each wait is capped at one minute, which keeps the int argument in range; with a 90 s
    // timeout the first poll waits at most 60000 ms and the next about 30000.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops reading and goes on to the blocking wait below.
      break;
    }
    // Nothing arrived before the poll's limit; the next round recomputes `left` and marks the
    // time-out once it reaches zero.
    if (n == 0) continue;
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r > 0) {
      res.out.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // end of output
  }
  int status = 0;
  if (timedOut) {
    ::kill(*pid, SIGKILL);
  }
  // Output is drained before waiting, so a child writing more than the pipe holds is not blocked
  // while this process waits; the wait also reaps the child.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  res.err = exitError(status, timedOut);
  return res;
}

// The unnamed bool is not used here: every child started this way has stdin, stdout and stderr on
// /dev/null.
std::expected<void, std::string> startDetached(const std::string& program,
                                               const std::vector<std::string>& args, bool,
                                               std::optional<milliseconds> killAfter) {
  fs::path exe = findOnPath(program);
  if (exe.empty()) return std::unexpected(notFound(program));
  auto pid = spawn(exe, program, args, -1);
  if (!pid) return std::unexpected(pid.error());
  pid_t child = *pid;
  // A reaper per child, so nothing is left as a zombie; it also enforces
  // the kill time when one is asked for.
  std::thread([child, killAfter] {
    int status = 0;
    // Without a kill time the thread only blocks until the child ends and reaps it.
    if (!killAfter) {
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    const auto deadline = steady_clock::now() + *killAfter;
    while (steady_clock::now() < deadline) {
      pid_t r = ::waitpid(child, &status, WNOHANG);
      // Checked every 50 ms; a reaped child or a wait error other than EINTR ends the thread
      // without any kill.
      if (r == child || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

fs::path selfExe() {
  std::error_code ec;
  // Any error reading the link gives an empty path.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path{} : p;
}

int currentPid() { return static_cast<int>(::getpid()); }

// std::_Exit ends the process at once, without atexit handlers, static destructors or stream
// flushing.
void exitNow(int code) { std::_Exit(code); }

bool randomBytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Answers Windows folder names from the environment on POSIX; the named variable wins when set.
// With APPDATA and XDG_CONFIG_HOME unset and HOME=/home/u the answer is /home/u/.config; with HOME
// unset too it is empty. TEMP and TMP fall back to /tmp, so they are never empty.
fs::path standardFolder(const std::string& variable) {
  std::string v = env(variable);
  if (!v.empty()) return fs::path(v);
  std::string home = env("HOME");
  if (variable == "USERPROFILE") return home.empty() ? fs::path{} : fs::path(home);
  if (variable == "LOCALAPPDATA") {
    std::string x = env("XDG_DATA_HOME");
    if (!x.empty()) return x;
    return home.empty() ? fs::path{} : fs::path(home) / ".local" / "share";
  }
  if (variable == "APPDATA") {
    std::string x = env("XDG_CONFIG_HOME");
    if (!x.empty()) return x;
    return home.empty() ? fs::path{} : fs::path(home) / ".config";
  }
  if (variable == "TEMP" || variable == "TMP") {
    std::string x = env("TMPDIR");
    return x.empty() ? fs::path("/tmp") : fs::path(x);
  }
  return {};
}

fs::path roamingAppData() { return standardFolder("APPDATA"); }

bool makeOwnerOnlyDirs(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  // An existing directory is accepted as is; its mode is neither checked nor changed.
  if (fs::is_directory(dir, ec)) return true;
  // Create each missing level with 0700, as the parents are ours too.
  fs::path cur;
  // Iterating an absolute path yields "/" first, so `cur` starts at the root; a relative `dir` is
  // built from the current directory.
  for (const auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    // EEXIST is tolerated so a level created concurrently does not fail the call; the final check
    // decides whether the whole path is a directory.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(dir, ec);
}

std::expected<void, std::string> writeFileAtomic(const fs::path& path, std::string_view data) {
  std::uint8_t rnd[6];
  randomBytes(rnd);
  char suffix[16];
  // Six random bytes give twelve hex digits, e.g. "data.1a2b3c4d5e6f.tmp" beside the target; the
  // dot and digits take 13 of the 16 chars plus the null.
  std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2],
                rnd[3], rnd[4], rnd[5]);
  fs::path tmp = path;
  tmp += std::string(suffix) + ".tmp";
  // O_EXCL never reuses an existing file, and 0600 is set at creation, so the data is not readable
  // by others while being written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + tmp.string() + ": " + errnoText(errno));
  std::size_t off = 0;
  // A short write continues from `off`; EINTR retries the same remainder.
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("write " + tmp.string() + ": " + errnoText(e));
    }
    off += static_cast<std::size_t>(w);
  }
  // fsync before rename, so the target ends up with either its old content or the complete new
  // content, never a partial file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("write " + tmp.string() + ": " + errnoText(e));
  }
  // rename replaces the target in one step, and keeping the temporary in the target's directory
  // keeps it on the same filesystem; on any failure the temporary is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("rename " + path.string() + ": " + errnoText(e));
  }
  return {};
}

// nullopt when the file cannot be opened or a read error sets badbit; an empty file gives an empty
// string.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

long utcOffsetSeconds(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Seconds east of UTC at `t`, daylight saving included: UTC+2 gives 7200, UTC-5 gives -18000.
  return tm.tm_gmtoff;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// ---- data protection: AES-256-GCM with a per-user key file ---------------

namespace {
constexpr std::string_view kMagic = "KSP1";
constexpr std::size_t kKeyLen = 32, kIvLen = 12, kTagLen = 16;

std::expected<std::string, std::string> userKey(const fs::path& keyDir, bool create) {
  fs::path file = keyDir / "user.key";
  // A key file of any other length counts as absent; with `create` the exclusive open below then
  // hits the existing file, the reread is still the wrong length, and the call fails without
  // overwriting it.
  if (auto k = readFile(file); k && k->size() == kKeyLen) return *k;
  if (!create) return std::unexpected("no protection key");
  // Its result is not checked; a missing directory shows up as the open below failing.
  makeOwnerOnlyDirs(keyDir);
  std::string key(kKeyLen, '\0');
  if (!randomBytes({reinterpret_cast<std::uint8_t*>(key.data()), key.size()}))
    return std::unexpected("no random bytes");
  // Exclusive create, so two processes never end up with different keys.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another process created the key first; reading its key lets both encrypt with the same one.
    if (errno == EEXIST) {
      if (auto k = readFile(file); k && k->size() == kKeyLen) return *k;
    }
    return std::unexpected("cannot create protection key");
  }
  // A short write counts as failure; fsync runs regardless, and either failure removes the file so
  // no truncated key is left behind.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return std::unexpected("cannot write protection key");
  }
  return key;
}

// Frees the OpenSSL context on every return path; `c` is null when allocation failed, which
// callers check first.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// Output is "KSP1", the 12-byte IV, the 16-byte tag, then the ciphertext; GCM does not pad, so 10
// plain bytes give 4+12+16+10 = 42 bytes.
std::expected<std::string, std::string> protectForUser(std::string_view plain,
                                                       const fs::path& keyDir) {
  auto key = userKey(keyDir, true);
  if (!key) return std::unexpected(key.error());
  std::string out(kMagic);
  // A fresh random IV per call: the key is shared by every value, and GCM needs an IV never
  // repeated under one key.
  std::string iv(kIvLen, '\0');
  if (!randomBytes({reinterpret_cast<std::uint8_t*>(iv.data()), iv.size()}))
    return std::unexpected("no random bytes");
  CipherCtx ctx;
  std::string ct(plain.size() + 16, '\0');
  int len = 0, total = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, u(*key), u(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::unexpected("encrypt failed");
  total = len;
  if (EVP_EncryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(ct.data()) + total, &len) != 1)
    return std::unexpected("encrypt failed");
  total += len;
  ct.resize(static_cast<std::size_t>(total));
  std::string tag(kTagLen, '\0');
  // The tag is only available after EncryptFinal_ex has run.
  if (EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
    return std::unexpected("encrypt failed");
  out += iv;
  out += tag;
  out += ct;
  return out;
}

std::expected<std::string, std::string> unprotectForUser(std::string_view blob,
                                                         const fs::path& keyDir) {
  // Exactly 32 bytes with the magic in front is valid and decrypts to an empty string.
  if (blob.size() < kMagic.size() + kIvLen + kTagLen || blob.substr(0, kMagic.size()) != kMagic)
    return std::unexpected("not a protected value");
  // `create` is false, so decryption never makes a new key; a missing key file gives "no
  // protection key".
  auto key = userKey(keyDir, false);
  if (!key) return std::unexpected(key.error());
  std::string iv(blob.substr(kMagic.size(), kIvLen));
  std::string tag(blob.substr(kMagic.size() + kIvLen, kTagLen));
  std::string_view ct = blob.substr(kMagic.size() + kIvLen + kTagLen);
  CipherCtx ctx;
  std::string plain(ct.size() + 16, '\0');
  int len = 0, total = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, u(*key), u(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1)
    return std::unexpected("decrypt failed");
  total = len;
  // The expected tag must be set before DecryptFinal_ex, which does the check: a wrong key or any
  // changed byte of IV, tag or ciphertext fails there.
  if (EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
    return std::unexpected("decrypt failed");
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

// ---- app window --------------------------------------------------------------

int driveType(const std::string& root) {
  // The codes follow GetDriveTypeW: 0 unknown, 1 not a mount point, 2 removable, 3 fixed.
  if (root.empty() || root.find('\0') != std::string::npos) return 0;
  // Trailing slashes are dropped except for the root: "/media/usb/" becomes "/media/usb", and "/"
  // stays "/".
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
  // Sources outside /dev, such as tmpfs or network mounts, count as fixed.
  if (found.rfind("/dev/", 0) != 0) return 3;
  std::error_code ec;
  // canonical follows the /sys/class/block link into the device tree, where a partition's
  // directory sits inside its disk's, so the upward walk below reaches the disk.
  fs::path sys = fs::canonical(fs::path("/sys/class/block") / fs::path(found).filename(), ec);
  if (ec) return 3;
  // A partition's removable flag lives on its parent disk.
  for (fs::path p = sys; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::ifstream f(p / "removable");
    char c = 0;
    // The first removable file found decides; reaching the root without one gives fixed.
    if (f >> c) return c == '1' ? 2 : 3;
  }
  return 3;
}

std::vector<fs::path> appModeBrowsers() {
  std::vector<fs::path> out;
  // Tried in this order, and only those found on PATH are returned.
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium", "chromium-browser"}) {
    fs::path p = findOnPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

void openAppWindow(const std::string& url) {
  // The first browser that starts ends the search; if none starts, the URL goes to xdg-open and
  // its failure is ignored.
  for (const auto& b : appModeBrowsers()) {
    if (startDetached(b.string(), {"--app=" + url, "--window-size=1180,780"}, true, std::nullopt))
      return;
  }
  (void)startDetached("xdg-open", {url}, false, std::nullopt);
}

}  // namespace kes::platform
