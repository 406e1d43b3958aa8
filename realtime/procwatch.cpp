/*
 * Finds newly started processes whose executable lies where downloaded or dropped programs live,
 * has them checked, and raises an alert when a check finds them not clean. ProcWatcher::pass lists
 * the processes, remembers the ones it has seen, and offers the new risky ones to ProcChecks, a
 * bounded queue guarded by a mutex and a condition variable. Workers loop on procCheckPass, which
 * takes one job and runs checkProc on it. VerdictCache, keyed by versionKey's path|size|seconds
 * text, is shared by both sides: the watcher skips versions already judged clean, and the worker
 * stores each verdict. ProcChecks::close ends the workers' waits.
 */
#include "realtime/procwatch.h"


#include <algorithm>
#include <array>
#include <filesystem>

#include "core/text.h"
#include "engine/scan.h"

namespace kes {

namespace fs = std::filesystem;

namespace {

std::string pathText(const fs::path& p) { return platform::utf8(p); }

// The folder part of an image path, for the alert's text.
std::string folderOf(const std::string& path) {
  // On Windows both separators count, so "C:\x/y.exe" splits at the slash.
  auto at = path.find_last_of(platform::kWindows ? "\\/" : "/");
  if (at == std::string::npos) return {};
  // A file directly under the root keeps the root as its folder: "/evil" gives "/" rather than an
  // empty text.
  if (at == 0) return path.substr(0, 1);
  return path.substr(0, at);
}

}  // namespace

bool riskyWindowsImage(std::string_view path) {
  // Lowercased so that "C:\USERS\A\DOWNLOADS\SETUP.EXE" matches the same places as its lowercase
  // form.
  const std::string p = lowerAscii(path);
  if (p.empty() || !p.ends_with(".exe")) return false;
  // Each place is wrapped in backslashes, so only whole path parts match: "\downloads\" does not
  // match "\mydownloads\".
  static constexpr std::array<std::string_view, 6> kPlaces = {
      "\\appdata\\local\\temp\\", "\\appdata\\roaming\\", "\\downloads\\",
      "\\desktop\\",              "\\users\\public\\",    "\\programdata\\"};
  return std::any_of(kPlaces.begin(), kPlaces.end(),
                     [&](std::string_view f) { return p.find(f) != std::string::npos; });
}

bool riskyImageUnder(std::string_view path, const std::vector<std::string>& folders) {
  for (std::string_view f : folders) {
    while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    if (f.empty() || f == "/") continue;
    // A '/' must follow the folder, with at least one more character after it. For "/tmp":
    // "/tmp/x" matches, while "/tmpfile", "/tmp/" and "/tmp" itself do not.
    if (path.size() > f.size() + 1 && path.starts_with(f) && path[f.size()] == '/') return true;
  }
  return false;
}

std::vector<std::string> riskyFolders() {
  // These three are always listed; folders from unset variables are left out, and repeats are
  // removed at the end.
  std::vector<fs::path> dirs = {"/tmp", "/var/tmp", "/dev/shm"};
  auto add = [&dirs](const std::string& v) {
    if (!v.empty()) dirs.emplace_back(v);
  };
  add(platform::env("TMPDIR"));
  const std::string home = platform::env("HOME");
  if (!home.empty()) {
    dirs.push_back(fs::path(home) / ".config");
    dirs.push_back(fs::path(home) / "Downloads");
    dirs.push_back(fs::path(home) / "Desktop");
  }
  for (const char* v : {"TEMP", "TMP", "APPDATA", "PUBLIC", "ProgramData"}) add(platform::env(v));
  const std::string profile = platform::env("USERPROFILE");
  if (!profile.empty()) {
    dirs.push_back(fs::path(profile) / "Downloads");
    dirs.push_back(fs::path(profile) / "Desktop");
  }
  // Image paths come resolved from the system, so a folder reached through
  // a link is matched by its real path as well.
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    out.push_back(pathText(d));
    std::error_code ec;
    // Resolves the links in the part of the path that exists; on an error only the written form is
    // kept.
    fs::path real = fs::weakly_canonical(d, ec);
    if (!ec && real != d) out.push_back(pathText(real));
  }
  // Sorting first lets unique drop every repeat, such as TEMP and TMP naming the same folder.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool riskyProcPath(std::string_view path) {
  if constexpr (platform::kWindows) return riskyWindowsImage(path);
  // riskyFolders is rebuilt on each call, reading the environment and resolving each folder again.
  return riskyImageUnder(path, riskyFolders());
}

// The key changes when the file is replaced with a different size or modification second, so that
// new version is checked again. A missing, unreadable or non-regular file gives nothing, and pass
// then marks the process known without a check.
std::optional<std::string> versionKey(const std::string& path) {
  std::error_code ec;
  const fs::path p = platform::fsPath(path);
  const auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                        .count();
  return path + "|" + std::to_string(size) + "|" + std::to_string(secs);
}

// Returns a copy made under the lock, so the caller keeps no reference into the map.
std::optional<std::string> VerdictCache::lookup(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void VerdictCache::store(const std::string& key, const std::string& verdict) {
  std::lock_guard lk(mu_);
  map_[key] = verdict;
}

std::size_t VerdictCache::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

bool ProcChecks::offer(ProcCheck job) {
  {
    std::lock_guard lk(mu_);
    // A refused job leaves its PID unknown in pass, so it is offered again later.
    if (closed_ || queue_.size() >= kQueueMax) return false;
    queue_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken worker does not block on mu_ at once.
  ready_.notify_one();
  return true;
}

std::optional<ProcCheck> ProcChecks::take(bool wait) {
  std::unique_lock lk(mu_);
  // The predicate absorbs spurious wakeups. Without `wait`, this answers at once, empty or not.
  if (wait) ready_.wait(lk, [this] { return closed_ || !queue_.empty(); });
  // After close, jobs still in the queue are never handed out.
  if (closed_ || queue_.empty()) return std::nullopt;
  ProcCheck job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void ProcChecks::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Wakes every waiting worker, so each one sees closed_ and returns.
  ready_.notify_all();
}

std::size_t ProcChecks::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

ProcWatcher::ProcWatcher(VerdictCache& cache, ProcChecks& checks, Lister list, Rule risky,
                         KeyOf key)
    : cache_(cache), checks_(checks), list_(std::move(list)), risky_(std::move(risky)),
      key_(std::move(key)) {}

std::size_t ProcWatcher::pass(bool protect, const Exclusions& excluded) {
  // known_ is kept as it is, but lastProtected_ is cleared, so the next protected pass learns the
  // processes started meanwhile instead of checking them.
  if (!protect) {
    lastProtected_ = false;
    return 0;
  }
  std::size_t offered = 0;
  std::unordered_set<int> now;
  const std::vector<platform::Proc> procs = list_();
  const ExclusionMatcher user(excluded);
  now.reserve(procs.size());
  for (const auto& p : procs) {
    now.insert(p.PID);
    // A PID stays known while it is listed. A reused PID is seen as new only if some pass saw the
    // old process gone.
    if (known_.contains(p.PID)) continue;
    // When the previous pass was not protected, every unknown process is learned here without
    // being offered.
    if (!lastProtected_ || p.Path.empty() || !risky_(p.Path) || (!user.empty() && user.match(p.Path))) {
      known_.insert(p.PID);
      continue;
    }
    std::optional<std::string> key = key_(p.Path);
    // An uncached version gives nullopt, which compares unequal to "clean", so it is offered. A
    // missing key marks the process known.
    if (!key || cache_.lookup(*key) == "clean") {
      known_.insert(p.PID);
      continue;
    }
    // A full queue leaves the process unknown: the next pass offers it
    // again if it still runs, so it is neither lost nor checked twice.
    if (checks_.offer({p, *key})) {
      known_.insert(p.PID);
      ++offered;
    }
  }
  // Drops the PIDs missing from this listing, so known_ holds no more than the running processes.
  std::erase_if(known_, [&now](int pid) { return !now.contains(pid); });
  lastProtected_ = true;
  return offered;
}

Event procAlert(const platform::Proc& p, const std::string& verdict) {
  const std::string folder = folderOf(p.Path);
  Event e;
  e.Kind = "process";
  // Only "dangerous" is critical; any other verdict that is not clean is high.
  e.Sev = verdict == "dangerous" ? "critical" : "high";
  e.He = "תוכנה חשודה רצה עכשיו: " + p.Name + " (מ-" + folder + ")";
  e.En = "A suspicious program is running: " + p.Name + " (from " + folder + ")";
  e.Path = p.Path;
  e.PID = p.PID;
  return e;
}

void checkProc(const ProcCheckDeps& deps, const ProcCheck& job) {
  // Checked again here because another job with the same key may have finished while this one
  // waited.
  if (deps.cache && deps.cache->lookup(job.key) == "clean") return;
  if (!deps.scan) return;
  std::optional<FileResult> r = deps.scan(job.proc.Path);
  // A failed scan stores nothing, so a later process of the same version is scanned again.
  if (!r) return;
  // Reputation is applied before caching, so the cache holds the adjusted verdict.
  if (deps.cloud) deps.cloud(*r);
  // Every verdict is stored, clean included; a clean one makes pass skip later processes of this
  // version.
  if (deps.cache) deps.cache->store(job.key, r->Verdict);
  if (r->Verdict == "clean") return;
  if (deps.history) deps.history(*r, kProcSource);
  if (deps.events) deps.events->alert(procAlert(job.proc, r->Verdict));
}

bool procCheckPass(ProcChecks& checks, const ProcCheckDeps& deps) {
  // Blocks until a job arrives or the queue is closed.
  std::optional<ProcCheck> job = checks.take(true);
  if (!job) return false;
  checkProc(deps, *job);
  return true;
}

}  // namespace kes
