#include "realtime/watch.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "engine/scan.h"
#include "platform/filelook.h"
#include "platform/folder.h"
#include "platform/platform.h"
#include "platform/startup.h"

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

using platform::utf8;

// Where the last element of a path's text starts; 0 when it has no
// folder part. Either separator may end the folder's part on Windows.
std::size_t nameStart(const fs::path::string_type& text) {
  static constexpr fs::path::value_type kSeparators[] = {'/', fs::path::preferred_separator, 0};
  const auto cut = text.find_last_of(kSeparators);
  return cut == fs::path::string_type::npos ? 0 : cut + 1;
}

// Path fragments, each beginning with a separator, grouped by the byte
// after it: a path is matched by looking only at its separators and, at
// each, only at the fragments that go on with the byte that follows. Most
// path elements start with a byte no fragment goes on with. The same
// answer as looking for every fragment anywhere in the path, since each
// one can only begin where a separator is.
template <std::size_t N>
class Fragments {
 public:
  constexpr explicit Fragments(std::array<std::string_view, N> all) : items_(all) {
    for (auto f : items_)
      // One that does not begin with a separator and a byte would never be
      // found: the build stops on it.
      if (f.size() < 2 || f[0] != '\\') throw "a fragment without a leading separator";
    // In the order of the byte after the separator (insertion sort: the
    // tables are short and this runs while compiling).
    for (std::size_t i = 1; i < N; ++i)
      for (std::size_t j = i; j > 0 && second(items_[j]) < second(items_[j - 1]); --j)
        std::swap(items_[j], items_[j - 1]);
    for (std::size_t i = N; i-- > 0;) begin_[second(items_[i])] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < N; ++i) end_[second(items_[i])] = static_cast<std::uint8_t>(i + 1);
  }
  bool in(std::string_view s) const {
    for (std::size_t at = s.find('\\'); at != std::string_view::npos && at + 1 < s.size();
         at = s.find('\\', at + 1)) {
      const auto b = static_cast<unsigned char>(s[at + 1]);
      for (std::size_t i = begin_[b]; i < end_[b]; ++i)
        if (s.substr(at).starts_with(items_[i])) return true;
    }
    return false;
  }

 private:
  static_assert(N < 256);
  static constexpr unsigned char second(std::string_view f) { return static_cast<unsigned char>(f[1]); }
  std::array<std::string_view, N> items_;
  std::array<std::uint8_t, 256> begin_{};
  std::array<std::uint8_t, 256> end_{};
};

template <std::size_t A, std::size_t B>
constexpr std::array<std::string_view, A + B> joined(const std::array<std::string_view, A>& a,
                                                    const std::array<std::string_view, B>& b) {
  std::array<std::string_view, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

// The done-set key of one file version. Windows file names are case
// insensitive, so the path is lowered there; on Linux two names that differ
// only in case are two files.
std::string doneKey(const std::string& path, std::int64_t size, std::int64_t mtime) {
  std::string k = platform::kWindows ? lowerAscii(path) : path;
  k += '|';
  k += std::to_string(size);
  k += '|';
  k += std::to_string(mtime);
  return k;
}

// Whether cleaning `path` leaves it as it is: ASCII (its text and its
// system form spell it alike) without a doubled separator, a "." or ".."
// element, a backslash or a drive, which is how nearly every noticed path
// comes. Such text skips the conversion to a path and back.
bool alreadyClean(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c >= 0x80 || c == '\\' || c == ':') return false;
    if (c == '/' && i + 1 < path.size() && path[i + 1] == '/') return false;
    if (c == '.' && (i == 0 || path[i - 1] == '/')) {
      std::size_t end = i + 1;
      if (end < path.size() && path[end] == '.') ++end;
      if (end == path.size() || path[end] == '/') return false;
    }
  }
  return true;
}

}  // namespace

std::string watchForm(std::string_view path) {
  std::string s = alreadyClean(path) ? std::string(path) : utf8(platform::fsPath(path).lexically_normal());
  s = lowerAscii(s);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

namespace {

constexpr auto kExcludedHere = [] {
  if constexpr (platform::kWindows) return Fragments(kExcluded);
  else return Fragments(joined(kExcluded, kExcludedLinux));
}();
constexpr Fragments kUserVisibleHere(kUserVisible);

}  // namespace

bool excludedPath(std::string_view lowered) { return kExcludedHere.in(lowered); }

bool userVisible(std::string_view lowered) { return kUserVisibleHere.in(lowered); }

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
  for (auto& f : platform::startupFolders()) out.push_back(std::move(f.path));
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
                           std::function<TimePoint()> now, ScanPace pace)
    : conf_(std::move(conf)), candidate_(std::move(candidate)), now_(std::move(now)), pace_(pace) {}

namespace {

// The user's exclusions made ready for matching, kept per thread and made
// again only when the rules change: every notice is matched against them,
// and making the matcher costs more than matching.
const ExclusionMatcher& exclusionMatcher(const Exclusions& rules) {
  thread_local std::optional<std::pair<Exclusions, ExclusionMatcher>> made;
  if (!made || made->first != rules) made.emplace(rules, ExclusionMatcher(rules));
  return made->second;
}

}  // namespace

void FilePipeline::queueFile(const fs::path& path) {
  const std::string p = utf8(path);
  const Settings conf = conf_();
  if (!conf.Protect) return;
  // What the user excluded is never queued (the program's own folders are
  // left out above whatever the user's list says).
  if (!conf.Excl.empty() && exclusionMatcher(conf.Excl).match(p)) return;
  const TimePoint now = now_();
  {
    // A file already waiting passed the test of its path when it came, and
    // that test looks at nothing else: a repeated notice (a write sends
    // several) only restarts its settle time.
    std::lock_guard lk(mu_);
    if (auto it = pending_.find(p); it != pending_.end()) {
      it->second.seen = now;
      it->second.fresh = false;
      return;
    }
  }
  if (!worthWatching(p)) return;
  std::lock_guard lk(mu_);
  auto [it, added] = pending_.try_emplace(p, QEntry{-1, now, 0, std::nullopt, ++entered_});
  if (!added) {
    it->second.seen = now;
    it->second.fresh = false;
  }
}

namespace {

// What one look at a pending file found, outside the pipeline lock.
struct Look {
  bool gone = false;  // vanished, cannot be looked up, or not a regular file
  std::int64_t size = -1;
  std::int64_t mtime = 0;
};

Look lookOf(const std::optional<platform::FileLook>& f) {
  if (!f) return Look{true};
  return Look{false, static_cast<std::int64_t>(f->size), f->mtime};
}

// Size and modification time in one look-up: every pending file is looked
// at each pass, so each system call per look counts. The done-set key is
// made from them only once the file has settled.
Look lookAt(const std::string& path) { return lookOf(platform::lookFile(platform::fsPath(path))); }

}  // namespace

void FilePipeline::queueListed(const fs::path& path, platform::Folder& folder) {
  const std::string p = utf8(path);
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    waiting = pending_.contains(p);
  }
  if (waiting) {
    queueFile(path);
    return;
  }
  // One look, outside the lock, tells the version: a file that is not
  // there to look at is left to queueFile, as is any version not yet in hand.
  const auto& text = path.native();
  const Look l = lookOf(folder.lookFile(text.substr(nameStart(text))));
  if (!l.gone) {
    const std::string key = doneKey(p, l.size, l.mtime);
    std::lock_guard lk(mu_);
    if (done_.contains(key) || inFlight_.contains(key)) return;
  }
  queueFile(path);
}

std::vector<std::string> FilePipeline::processPass() {
  const TimePoint now = now_();
  // 1. The entries due for a look, under the lock. Entries leave the table
  // only here, in the processor's own pass, and a node-based table moves no
  // entry when others are added: the table's own keys and entries stay
  // where they are while the disk is looked at outside the lock, and a
  // pass over thousands of pending files copies none of their paths.
  struct Due {
    const std::string* path;
    QEntry* entry;
    Look look;
  };
  std::vector<Due> due;
  {
    std::lock_guard lk(mu_);
    due.reserve(pending_.size());
    // A file whose first look came last pass and that has not been noticed
    // since is looked at again once it may settle. Most new files are
    // written whole and then left alone: they settle on their second look
    // instead of their third. One that changes without a notice (a folder
    // only the poller lists) waits a pass longer, never less.
    for (auto& [path, q] : pending_)
      if ((!q.retryAt || *q.retryAt <= now) && !(q.fresh && now - q.seen < kSettle))
        due.push_back({&path, &q, {}});
  }
  // 2. The disk, outside the lock. Each file is looked at by its name in
  // its folder (on Linux, relative to the open folder): a burst puts
  // thousands of files into one folder, and a look by the whole path
  // resolves the folder's path again for each of them.
  std::map<fs::path::string_type, std::unique_ptr<platform::Folder>, std::less<>> folders;
  for (auto& d : due) {
    const fs::path::string_type text = platform::nativeText(*d.path);
    const std::size_t name = nameStart(text);
    if (name == 0) {
      d.look = lookAt(*d.path);
      continue;
    }
    // The folder's part with its separator, so that a drive's root ("C:\")
    // stays the root and does not become the drive's current folder.
    const std::basic_string_view<fs::path::value_type> dir(text.data(), name);
    auto at = folders.find(dir);
    if (at == folders.end())
      at = folders.emplace(fs::path::string_type(dir), std::make_unique<platform::Folder>(fs::path(dir))).first;
    d.look = lookOf(at->second->lookFile(text.substr(name)));
  }

  // 3. Back under the lock: the table is brought up to date, and the
  // settled files are taken out of it, to wait for room in the queue
  // without being looked at again.
  {
    std::lock_guard lk(mu_);
    // In the order the files came, so a burst is handed on first come first served.
    struct Ready {
      std::uint64_t order;
      std::size_t due;
      std::string key;
    };
    std::vector<Ready> ready;
    for (std::size_t i = 0; i < due.size(); ++i) {
      const Look& l = due[i].look;
      QEntry& q = *due[i].entry;
      if (l.gone) {
        pending_.erase(pending_.find(*due[i].path));
        continue;
      }
      if (l.size != q.size) {
        // A notice that came while the file was looked at counts.
        q.fresh = q.size < 0 && q.seen <= now;
        q.size = l.size;
        q.seen = now;
        q.retryAt.reset();
        continue;
      }
      q.fresh = false;
      if (now - q.seen < kSettle) continue;
      std::string key = doneKey(*due[i].path, l.size, l.mtime);
      if (done_.contains(key) || inFlight_.contains(key)) {
        pending_.erase(pending_.find(*due[i].path));  // the same version is never scanned twice
        continue;
      }
      ready.push_back({q.order, i, std::move(key)});
    }
    std::sort(ready.begin(), ready.end(),
              [](const Ready& a, const Ready& b) { return a.order < b.order; });
    for (auto& r : ready) {
      const Due& d = due[r.due];
      const int failures = d.entry->failures;
      // The path moves out of the table with its entry rather than being copied.
      auto node = pending_.extract(pending_.find(*d.path));
      inFlight_.insert(r.key);
      settled_.push_back({std::move(node.key()), std::move(r.key), d.look.size, failures});
    }
  }
  return handOn();
}

std::vector<std::string> FilePipeline::handOn() {
  std::vector<std::string> out;
  {
    std::lock_guard lk(mu_);
    // The one at work goes on until the queue is full or nothing is left.
    if (handing_) return out;
    handing_ = true;
  }
  for (;;) {
    std::vector<Settled> batch;
    {
      std::lock_guard lk(mu_);
      std::size_t room = kQueueMax > queue_.size() ? kQueueMax - queue_.size() : 0;
      for (; room > 0 && !settled_.empty(); --room) {
        batch.push_back(std::move(settled_.front()));
        settled_.pop_front();
      }
      if (batch.empty()) {
        handing_ = false;
        return out;
      }
    }

    // The candidate test opens the file: outside the lock.
    std::vector<Check> checks;
    checks.reserve(batch.size());
    for (const auto& s : batch)
      checks.push_back(candidate_ ? candidate_(platform::fsPath(s.path)) : Check::skip);

    std::lock_guard lk(mu_);
    const bool wasEmpty = queue_.empty();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Settled& s = batch[i];
      switch (checks[i]) {
        case Check::scan:
          out.push_back(s.path);
          queue_.push_back({std::move(s.path), std::move(s.key), s.failures});
          break;
        case Check::skip:
          markDone(s.key);
          break;
        case Check::unreadable:
          inFlight_.erase(s.key);
          retryLater(s.path, s.size, s.failures + 1);
          break;
      }
    }
    // Idle workers wait for an empty queue to fill; those the pace does
    // not let start yet go on to wait for it.
    if (wasEmpty && !queue_.empty()) ready_.notify_all();
  }
}

void FilePipeline::markDone(const std::string& key) {
  // A key in flight moves from the one set into the other, not copied.
  if (auto node = inFlight_.extract(key)) {
    done_.insert(std::move(node));
  } else {
    done_.insert(key);
  }
  if (done_.size() > kDoneMax) done_.clear();
}

void FilePipeline::retryLater(const std::string& path, std::int64_t size, int failures) {
  auto delay = kRetryFirst;
  for (int i = 1; i < failures && delay < kRetryMax; ++i) delay *= 2;
  if (delay > kRetryMax) delay = std::chrono::duration_cast<decltype(delay)>(kRetryMax);
  const TimePoint now = now_();
  auto [it, added] = pending_.try_emplace(path, QEntry{size, now, 0, std::nullopt, ++entered_});
  // A fresh notice that came meanwhile is kept as it is: the file changed.
  if (!added) return;
  it->second.failures = failures;
  it->second.retryAt = now + delay;
  // Already settled: the next look after the delay hands it on again.
  it->second.seen = now - kSettle;
}

std::optional<FilePipeline::Job> FilePipeline::take(bool wait) {
  bool low = false;
  {
    std::lock_guard lk(mu_);
    low = !closed_ && !handing_ && !settled_.empty() && queue_.size() < kQueueMax / 2;
  }
  // Refilled here rather than at the next pass: a burst would otherwise be
  // handed on one queue's worth per pass while the workers stand idle.
  if (low) (void)handOn();
  using Steady = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return std::nullopt;
    if (!queue_.empty()) {
      if (!wait || scanning_ == 0 || slow_) break;
      const Steady::time_point helpAt = lastTaken_ + pace_.helpAfter;
      if (Steady::now() >= helpAt) break;
      ready_.wait_until(lk, helpAt);
      continue;
    }
    if (!wait) return std::nullopt;
    ready_.wait(lk);
  }
  Job j = std::move(queue_.front());
  queue_.pop_front();
  ++scanning_;
  j.taken = lastTaken_ = Steady::now();
  return j;
}

void FilePipeline::scanEnded(const Job& job) {
  if (scanning_ > 0) --scanning_;
  const bool wasSlow = slow_;
  slow_ = std::chrono::steady_clock::now() - job.taken >= pace_.slowScan;
  // Scans turned slow: the workers waiting for the pace may start now.
  if (slow_ && !wasSlow) ready_.notify_all();
}

void FilePipeline::finish(const Job& job, bool read) {
  if (read) {
    std::lock_guard lk(mu_);
    scanEnded(job);
    markDone(job.key);
    return;
  }
  // Looked at before taking the lock: the disk is never touched under it.
  const Look l = lookAt(job.path);
  std::lock_guard lk(mu_);
  scanEnded(job);
  inFlight_.erase(job.key);
  // A file that is gone has nothing left to retry (and is not done either).
  if (!l.gone) retryLater(job.path, l.size, job.failures + 1);
}

void FilePipeline::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  ready_.notify_all();
}

std::size_t FilePipeline::pendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size() + settled_.size();
}

std::size_t FilePipeline::doneCount() const {
  std::lock_guard lk(mu_);
  return done_.size();
}

std::size_t FilePipeline::queuedCount() const {
  std::lock_guard lk(mu_);
  return queue_.size();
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

bool scanWorkerPass(FilePipeline& pipeline, const FileScanTask& scan) {
  auto job = pipeline.take(true);
  if (!job) return false;
  bool read = true;
  // A background failure ends this one scan, never the worker; a file that
  // makes the scan throw would do so again, so it is not retried.
  try {
    read = scan(job->path);
  } catch (...) {
  }
  pipeline.finish(*job, read);
  return true;
}

void FilePoller::pass(bool protect, const std::vector<fs::path>& dirs,
                      const std::function<void(const fs::path&)>& queue) {
  pass(protect, dirs, Queue([&queue](const fs::path& f, platform::Folder&) { queue(f); }));
}

void FilePoller::pass(bool protect, const std::vector<fs::path>& dirs, const Queue& queue) {
  if (!protect) {
    listed_.clear();
    return;
  }
  const std::uint64_t pass = ++passes_;
  for (const auto& dir : dirs) {
    // The listing gives names and the types it already knows, without a
    // path put together per entry: in a folder of thousands of files that
    // is most of a pass. A listing that fails part way counts as none, so
    // its new names stay new.
    platform::Folder folder(dir);
    auto entries = folder.listWhole();
    if (!entries) continue;
    const auto at = listed_.find(dir);
    const bool baseline = at == listed_.end();
    Names fresh;
    Names& names = baseline ? fresh : at->second;
    std::vector<const Name*> added;  // names not listed last time, queued once the listing is done
    std::size_t listed = 0;          // distinct names this listing gave
    for (auto& e : *entries) {
      using Type = platform::DirEntry::Type;
      if (e.type == Type::Dir) continue;
      // A link is taken for what it leads to, as the folder's own entries are.
      if (e.type == Type::Link || e.type == Type::Unknown) {
        std::error_code dec;
        if (fs::is_directory(dir / e.name, dec)) continue;
      }
      if (auto n = names.find(NameView(e.name)); n != names.end()) {
        if (n->second != pass) ++listed;  // a listing may give a name twice
        n->second = pass;
        continue;
      }
      ++listed;
      if (!baseline) added.push_back(&e.name);
      names.emplace(e.name, pass);
    }
    if (listed != names.size()) std::erase_if(names, [pass](const auto& n) { return n.second != pass; });
    if (baseline) listed_.emplace(dir, std::move(fresh));
    for (const Name* name : added) queue(dir / *name, folder);
  }
}

ProfileWatcher::ProfileWatcher(FilePipeline& pipeline, fs::path root)
    : pipeline_(pipeline), root_(std::move(root)) {}

bool ProfileWatcher::pass() {
  if (root_.empty()) return false;
  platform::TreeWatch watch(root_, {[this](const fs::path& f) { pipeline_.queueFile(f); },
                                    watchFolder});
  {
    std::lock_guard lk(mu_);
    if (stopped_) return true;
    current_ = &watch;
  }
  std::string err = watch.run();
  std::lock_guard lk(mu_);
  current_ = nullptr;
  error_ = std::move(err);
  return true;
}

void ProfileWatcher::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  if (current_) current_->stop();
}

WatchHealth ProfileWatcher::health() const {
  std::lock_guard lk(mu_);
  WatchHealth h;
  if (root_.empty()) {
    h.error = "no profile folder";
    return h;
  }
  if (current_) {
    h.armed = current_->armed();
    h.limitReached = current_->limitReached();
    h.folders = current_->watchedDirs();
  }
  // While a new attempt is still arming, the last failure still stands.
  if (!h.armed) h.error = error_;
  return h;
}

}  // namespace kes
