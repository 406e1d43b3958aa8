#include "realtime/watch.h"

#include <array>
#include <thread>

#include "core/text.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 4> kSkippedEndings = {".tvq", ".tmp", ".crdownload",
                                                             ".part"};

constexpr std::array<std::string_view, 20> kExcluded = {
    "\\appdata\\local\\fivem\\fivem.app\\data\\",
    "\\appdata\\local\\packages\\",
    "\\appdata\\local\\microsoft\\windowsapps\\",
    "\\node_modules\\",
    "\\.git\\",
    "\\appdata\\local\\kestrane\\",
    "\\appdata\\local\\torvelle\\",
    "\\appdata\\local\\google\\chrome\\user data\\",
    "\\appdata\\local\\microsoft\\edge\\user data\\",
    "\\appdata\\local\\bravesoftware\\",
    "\\appdata\\roaming\\microsoft\\windows\\recent\\",
    "\\appdata\\local\\nvidia\\",
    "\\appdata\\local\\microsoft\\windows\\inetcache\\",
    "\\appdata\\local\\d3dscache\\",
    "\\.vscode\\extensions\\",
    "\\go\\pkg\\mod\\",
    "\\.nuget\\",
    "\\.cargo\\",
    "\\appdata\\local\\pip\\",
    "\\scoop\\apps\\",
};

// Where the same kinds of folders live in a Linux home: the program's own
// data (XDG data and config homes), browser profiles, caches and the trash.
// Without them a real home folder's caches alone exhaust the watch limit.
constexpr std::array<std::string_view, 14> kExcludedLinux = {
    "\\.local\\share\\kestrane\\",
    "\\.config\\kestrane\\",
    "\\.local\\share\\torvelle\\",
    "\\.config\\torvelle\\",
    "\\.config\\google-chrome\\",
    "\\.config\\chromium\\",
    "\\.config\\microsoft-edge\\",
    "\\.config\\bravesoftware\\",
    "\\.mozilla\\",
    "\\.cache\\",
    "\\.nv\\",
    "\\.local\\share\\trash\\",
    "\\.npm\\",
    "\\.rustup\\",
};

constexpr std::array<std::string_view, 17> kWatchedExtensions = {
    "exe", "scr", "com", "msi", "bat", "cmd", "ps1", "vbs", "vbe",
    "hta", "wsf", "jar", "reg", "cpl", "sys", "jse", "pif"};

constexpr std::array<std::string_view, 6> kUserVisible = {
    "\\downloads\\", "\\desktop\\", "\\documents\\", "\\appdata\\local\\temp\\",
    "\\onedrive\\",  "\\start menu\\programs\\startup\\"};

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

template <std::size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& table) {
  for (auto f : table)
    if (s.find(f) != std::string_view::npos) return true;
  return false;
}

// The done-set key of one file version. Windows file names are case
// insensitive, so the path is lowered there; on Linux two names that differ
// only in case are two files.
std::string doneKey(const std::string& path, std::int64_t size, fs::file_time_type mtime) {
  std::string p = platform::kWindows ? lowerAscii(path) : path;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return p + "|" + std::to_string(size) + "|" + std::to_string(ns);
}

}  // namespace

std::string watchForm(std::string_view path) {
  std::string s = utf8(fsPath(path).lexically_normal());
  s = lowerAscii(s);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool excludedPath(std::string_view lowered) {
  if (containsAny(lowered, kExcluded)) return true;
  return !platform::kWindows && containsAny(lowered, kExcludedLinux);
}

bool userVisible(std::string_view lowered) { return containsAny(lowered, kUserVisible); }

bool worthWatching(std::string_view path) {
  const std::string w = watchForm(path);
  for (auto end : kSkippedEndings)
    if (w.ends_with(end)) return false;
  if (excludedPath(w)) return false;
  std::string_view name(w);
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    for (auto e : kWatchedExtensions)
      if (ext == e) return true;
  }
  return userVisible(w);
}

bool watchFolder(const fs::path& dir) { return !excludedPath(watchForm(utf8(dir)) + "\\"); }

std::vector<fs::path> startupDirs() {
  std::vector<fs::path> out;
  if (auto a = platform::env("APPDATA"); !a.empty())
    out.push_back(fsPath(a) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup");
  if (auto d = platform::env("ProgramData"); !d.empty())
    out.push_back(fsPath(d) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp");
  return out;
}

std::vector<fs::path> watchDirs() {
  std::vector<fs::path> out;
  if (fs::path home = platform::standardFolder("USERPROFILE"); !home.empty()) {
    out.push_back(home / "Downloads");
    out.push_back(home / "Desktop");
    out.push_back(home / "Documents");
  }
  if (fs::path t = platform::standardFolder("TEMP"); !t.empty()) out.push_back(t);
  for (auto& d : startupDirs()) out.push_back(std::move(d));
  return out;
}

FilePipeline::FilePipeline(std::function<Settings()> conf, Candidate candidate,
                           std::function<TimePoint()> now)
    : conf_(std::move(conf)),
      candidate_(std::move(candidate)),
      now_(std::move(now)),
      slots_(std::make_shared<std::counting_semaphore<kSlots>>(kSlots)) {}

void FilePipeline::queueFile(const fs::path& path) {
  const std::string p = utf8(path);
  if (!conf_().Protect || !worthWatching(p)) return;
  const TimePoint now = now_();
  std::lock_guard lk(mu_);
  auto [it, added] = pending_.try_emplace(p, QEntry{-1, now});
  if (!added) it->second.seen = now;
}

std::vector<std::string> FilePipeline::processPass() {
  std::vector<std::string> scan;
  const TimePoint now = now_();
  std::lock_guard lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    const fs::path p = fsPath(it->first);
    std::error_code ec;
    auto st = fs::status(p, ec);
    std::uintmax_t size = 0;
    if (!ec && fs::exists(st) && !fs::is_directory(st)) size = fs::file_size(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) {
      it = pending_.erase(it);
      continue;
    }
    QEntry& q = it->second;
    const auto sz = static_cast<std::int64_t>(size);
    if (sz != q.size) {
      q.size = sz;
      q.seen = now;
      ++it;
      continue;
    }
    if (now - q.seen < kSettle) {
      ++it;
      continue;
    }
    auto mtime = fs::last_write_time(p, ec);
    std::string path = it->first;
    it = pending_.erase(it);
    if (ec) continue;
    if (!done_.insert(doneKey(path, sz, mtime)).second) continue;
    if (candidate_ && candidate_(p)) scan.push_back(std::move(path));
  }
  if (done_.size() > kDoneMax) done_.clear();
  return scan;
}

void FilePipeline::startScans(const std::vector<std::string>& paths, const ScanTask& scan) {
  for (const auto& path : paths) {
    std::thread([slots = slots_, scan, path] {
      slots->acquire();
      struct Release {
        std::counting_semaphore<kSlots>& s;
        ~Release() { s.release(); }
      } release{*slots};
      // A background failure ends this one scan, never the process.
      try {
        scan(path);
      } catch (...) {
      }
    }).detach();
  }
}

std::size_t FilePipeline::pendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

std::size_t FilePipeline::doneCount() const {
  std::lock_guard lk(mu_);
  return done_.size();
}

std::optional<QEntry> FilePipeline::pendingEntry(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(path);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

void FilePipeline::addDoneKeys(std::size_t n) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < n; ++i) done_.insert("filler|" + std::to_string(done_.size()));
}

void FilePoller::pass(bool protect, const std::vector<fs::path>& dirs,
                      const std::function<void(const fs::path&)>& queue) {
  if (!protect) {
    listed_.clear();
    return;
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::path> files;
    bool failed = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        failed = true;
        break;
      }
      std::error_code dec;
      if (it->is_directory(dec)) continue;
      files.push_back(it->path());
    }
    if (failed || ec) continue;
    const bool baseline = !listed_.contains(dir);
    for (const auto& f : files) {
      bool fresh = seen_.insert(utf8(f)).second;
      if (fresh && !baseline) queue(f);
    }
    listed_.insert(dir);
  }
}

void fileProcessorLoop(FilePipeline& pipeline, FilePipeline::ScanTask scan) {
  for (;;) {
    std::this_thread::sleep_for(FilePipeline::kTick);
    pipeline.startScans(pipeline.processPass(), scan);
  }
}

void filePollerLoop(FilePipeline& pipeline, std::function<Settings()> conf) {
  FilePoller poller;
  for (;;) {
    poller.pass(conf().Protect, watchDirs(),
                [&pipeline](const fs::path& f) { pipeline.queueFile(f); });
    std::this_thread::sleep_for(FilePoller::kTick);
  }
}

void profileWatcherLoop(FilePipeline& pipeline) {
  const fs::path root = platform::standardFolder("USERPROFILE");
  if (root.empty()) return;
  for (;;) {
    platform::TreeWatch watch(root, {[&pipeline](const fs::path& f) { pipeline.queueFile(f); },
                                     watchFolder});
    (void)watch.run();
    std::this_thread::sleep_for(5s);
  }
}

}  // namespace kes
