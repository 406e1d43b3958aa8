#include "engine/scanrun.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/text.h"
#include "core/worker.h"
#include "engine/scan.h"
#include "platform/folder.h"
#include "platform/platform.h"

namespace kes {
namespace fs = std::filesystem;

// ---- collection ------------------------------------------------------------

const SkipSet& fullScanSkip() {
  static const SkipSet s{"windows",     "$recycle.bin", "node_modules", ".git",         "windowsapps",
                         "package cache", "systemapps", "$windows.~bt", "$windows.~ws", "msocache"};
  return s;
}

const SkipSet& defaultSkip() {
  static const SkipSet s{"node_modules", ".git", "$recycle.bin", "windows"};
  return s;
}

namespace {

std::string pathText(const fs::path& p) { return platform::utf8(p); }

}  // namespace

namespace {

// Whether the walked `entry` of `folder` is scanned: an executable
// extension, or a regular file of candidate size that starts with "MZ".
bool candidate(platform::Folder& folder, const fs::path& path, const platform::DirEntry& entry) {
  if (isExecutableExtension(extensionOf(pathText(path.filename())))) return true;
  // One open, relative to the open folder, that follows no link and does
  // not block on a FIFO that took the file's place since the folder was
  // listed; size and type from it (after the head, for a listed file).
  return folder.fileStartsWith(entry.name, entry.type, kCandidateMin, kCandidateMax, "MZ");
}

using platform::DirEntry;

// Walks `dir` depth first in lexical order; false once the limit or a stop
// ended it.
bool walk(const fs::path& dir, std::size_t limit, const SkipSet& skip, const CollectOptions& opt,
          std::vector<std::string>& out) {
  platform::Folder folder(dir);
  auto listed = folder.list();
  if (!listed) return true;
  std::vector<DirEntry>& entries = *listed;
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    if (opt.stop != nullptr && opt.stop->load(std::memory_order_relaxed)) return false;
    // Links are not followed: neither into other folders nor to files
    // elsewhere (a link's target is scanned where it really lies).
    if (e.type == DirEntry::Type::Link) continue;
    const fs::path p = dir / e.name;
    if (e.type == DirEntry::Type::Dir) {
      if (skip.contains(lowerAscii(pathText(p.filename())))) continue;
      if (opt.excluded && opt.excluded(pathText(p))) continue;
      folder.release();
      if (!walk(p, limit, skip, opt, out)) return false;
      continue;
    }
    if (out.size() >= limit) return false;
    if (opt.excluded && opt.excluded(pathText(p))) continue;
    if (candidate(folder, p, e)) {
      out.push_back(pathText(p));
      if (opt.each) opt.each(out.back(), &folder, e.name);
      if (opt.found) opt.found(out.size());
    } else if (opt.passed) {
      opt.passed();
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> collect(const std::vector<std::string>& roots, std::size_t limit,
                                 const SkipSet& skip, const CollectOptions& options) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) break;
    const fs::path p = platform::fsPath(root);
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      if (out.size() < limit) {
        out.push_back(root);
        if (options.each) options.each(root, nullptr, {});
        if (options.found) options.found(out.size());
      }
      continue;
    }
    // The root itself is entered whatever its name.
    walk(p, limit, skip, options, out);
  }
  return out;
}

std::vector<std::string> quickRoots() {
  std::vector<std::string> roots;
  const fs::path profile = platform::standardFolder("USERPROFILE");
  if (!profile.empty()) {
    roots.push_back(pathText(profile / "Downloads"));
    roots.push_back(pathText(profile / "Desktop"));
  }
  if (auto t = platform::standardFolder("TEMP"); !t.empty()) roots.push_back(pathText(t));
  if (auto a = platform::standardFolder("APPDATA"); !a.empty())
    roots.push_back(pathText(a / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup"));
  if (auto d = platform::standardFolder("ProgramData"); !d.empty())
    roots.push_back(pathText(d / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp"));
  return roots;
}

std::vector<std::string> fullScanRoots() {
  std::vector<std::string> roots;
  if (auto profile = platform::standardFolder("USERPROFILE"); !profile.empty())
    roots.push_back(pathText(profile));
  for (char l = 'C'; l <= 'Z'; ++l) {
    std::string root = std::string(1, l) + ":\\";
    std::error_code ec;
    if (fs::is_directory(platform::fsPath(root), ec)) roots.push_back(root);
  }
  return roots;
}

// ---- runs ------------------------------------------------------------------

namespace {

Json resultsJson(const std::vector<std::shared_ptr<FileResult>>& results) {
  if (results.empty()) return nullptr;
  Json arr = Json::array();
  for (const auto& r : results) arr.push_back(toJson(*r));
  return arr;
}

// The place of the results in an answer whose list is spliced in as text.
Json resultsPlace(const std::vector<std::shared_ptr<FileResult>>&) { return nullptr; }

// The status keys in answer order; the two tables differ only in how the
// results are written. The estimate follows them (it is not a member).
constexpr auto kStateFields = std::tuple{
    field("running", &ScanState::running), field("phase", &ScanState::phase),
    field("scanned", &ScanState::scanned), field("cloud", &ScanState::cloud),
    field("errors", &ScanState::errors),   field("results", &ScanState::results, resultsJson),
    field("found", &ScanState::found),     field("total", &ScanState::total),
};
constexpr auto kAnswerFields = std::tuple{
    field("running", &ScanState::running), field("phase", &ScanState::phase),
    field("scanned", &ScanState::scanned), field("cloud", &ScanState::cloud),
    field("errors", &ScanState::errors),   field("results", &ScanState::results, resultsPlace),
    field("found", &ScanState::found),     field("total", &ScanState::total),
};

Json withTail(Json j, const ScanState& s, std::chrono::steady_clock::time_point now) {
  const auto left = secondsLeft(s, now);
  j["eta"] = left ? Json(*left) : Json(nullptr);
  j["stopped"] = s.stopped;
  return j;
}

std::shared_ptr<const std::string> nullText() {
  static const auto text = std::make_shared<const std::string>("null");
  return text;
}

// The files a walk has listed that the scan has not taken yet, handed
// from the walking thread to the scanning one in list order. The walking
// thread also opens the files next in line, at most kOpenAhead of them open
// and waiting at once, so that the scanning thread finds them open: on two
// cores the open and its status call cost the walk's idle thread instead of
// the one that sets the pace.
class FileQueue {
 public:
  static constexpr std::size_t kOpenAhead = 64;
  // The opening thread, once it has filled the room, is woken again only
  // when the open files are down to this many: it opens in bursts, and the
  // two threads do not wake each other for every file.
  static constexpr std::size_t kRefill = kOpenAhead / 2;
  using Opened = std::expected<platform::InputFile, platform::OpenError>;
  struct File {
    std::string path;
    std::optional<Opened> opened;  // none: not opened ahead
  };

  // `opened`: the file opened already, when roomAtEnd said so.
  void push(const std::string& path, std::optional<Opened> opened = std::nullopt) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (opened && opened_ == files_.size()) {
        if (opened->has_value()) ++open_;
        ++opened_;
      } else {
        opened.reset();
      }
      files_.push_back(File{path, std::move(opened)});
      ++pushed_;
      wake = scanWaiting_;
    }
    if (wake) ready_.notify_one();
  }
  // No more files will come.
  void end() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    ready_.notify_one();
    room_.notify_one();
  }
  // No more takes: openNext and awaitOpening give up, and the files still
  // open in the queue are closed.
  void close() {
    std::deque<File> left;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      left.swap(files_);
      opened_ = 0;
      open_ = 0;
    }
    ready_.notify_one();
    room_.notify_one();
  }
  // Moves the next file in list order into `out`, waiting for one while the
  // walk goes on and while it is being opened; false once the walk has
  // ended and every file was taken, or the queue was closed.
  bool take(File& out) {
    bool wake = false;
    {
      std::unique_lock lk(mu_);
      scanWaiting_ = true;
      ready_.wait(lk, [this] { return closed_ || (files_.empty() ? ended_ : !(opened_ == 0 && opening_)); });
      scanWaiting_ = false;
      if (closed_ || files_.empty()) return false;
      out = std::move(files_.front());
      files_.pop_front();
      if (opened_ > 0) --opened_;
      if (out.opened && out.opened->has_value()) {
        --open_;
        wake = openWaiting_ && open_ <= kRefill;
      }
    }
    if (wake) room_.notify_one();
    return true;
  }
  // Whether the next file pushed may come open: every file before it was
  // opened ahead and there is room.
  bool roomAtEnd() const {
    std::lock_guard lk(mu_);
    return !closed_ && opened_ == files_.size() && open_ < kOpenAhead;
  }
  // Opens the first file not opened yet with `open(path, newest)`, newest
  // telling that it is the one pushed last, while fewer than kOpenAhead
  // are open and waiting; false when there was none to open or no room.
  template <class Open>
  bool openNext(const Open& open) {
    std::string path;
    bool newest = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || opened_ >= files_.size() || open_ >= kOpenAhead) return false;
      path = files_[opened_].path;
      newest = opened_ + 1 == files_.size();
      opening_ = true;
    }
    std::optional<Opened> got;
    // Whatever happens to the open, the file is no longer being opened:
    // without one the scanning thread opens it itself.
    struct Done {
      FileQueue& q;
      std::optional<Opened>& got;
      ~Done() { q.opened(got); }
    } done{*this, got};
    got.emplace(open(path, newest));
    return true;
  }
  // Waits until openNext has a file to open and room for it (at most
  // kRefill open); false once it will have none (every file is opened or
  // taken and the walk has ended, or the queue was closed).
  bool awaitOpening() {
    std::unique_lock lk(mu_);
    openWaiting_ = true;
    room_.wait(lk, [this] {
      return closed_ || (opened_ < files_.size() ? open_ <= kRefill : ended_);
    });
    openWaiting_ = false;
    return !closed_ && opened_ < files_.size();
  }
  std::size_t pushed() const {
    std::lock_guard lk(mu_);
    return pushed_;
  }

 private:
  // The end of openNext: its file gets `got` (nothing when the open threw).
  void opened(std::optional<Opened>& got) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      opening_ = false;
      if (!closed_) {
        if (got) {
          if (got->has_value()) ++open_;
          files_[opened_].opened = std::move(got);
        }
        ++opened_;
      }
      wake = scanWaiting_;
    }
    // A file of a closed queue is closed here, not kept.
    got.reset();
    if (wake) ready_.notify_one();
  }

  mutable std::mutex mu_;
  std::condition_variable ready_;  // the scanning thread waits for a file
  std::condition_variable room_;   // the opening one for a file and room
  std::deque<File> files_;
  std::size_t pushed_ = 0;
  std::size_t opened_ = 0;  // the files at the front that were opened ahead (or tried)
  std::size_t open_ = 0;    // of them, those open
  bool opening_ = false;    // files_[opened_] is being opened
  bool scanWaiting_ = false;
  bool openWaiting_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

std::optional<std::int64_t> secondsLeft(const ScanState& s, std::chrono::steady_clock::time_point now) {
  if (!s.running || s.phase != "scan" || !s.scanSince || s.scanned <= 0 || s.total <= 0) return std::nullopt;
  const double spent = std::chrono::duration<double>(now - *s.scanSince).count();
  const auto rest = static_cast<double>(std::max<std::int64_t>(0, s.total - s.scanned));
  // The average rate so far: files differ in size, and a steady average
  // moves less from poll to poll than the rate of the last few files.
  return static_cast<std::int64_t>(std::ceil(spent / static_cast<double>(s.scanned) * rest));
}

Json scanStateJson(const ScanState& s) {
  return withTail(encodeFields(s, kStateFields), s, std::chrono::steady_clock::now());
}

ScanRuns::ResultsText ScanRuns::writeResults(const std::vector<std::shared_ptr<FileResult>>& results) {
  ResultsText out;
  if (results.empty()) {
    out.text = nullText();
    return out;
  }
  std::string text = "[";
  out.ends.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += ',';
    text += dumpJson(toJson(*results[i]));
    out.ends.push_back(text.size());
  }
  text += ']';
  out.text = std::make_shared<const std::string>(std::move(text));
  return out;
}

std::string scanDoneText(std::size_t kept) {
  if (kept == 0) return "הסריקה הסתיימה: לא נמצא כלום חשוד";
  return "הסריקה הסתיימה: " + std::to_string(kept) + " ממצאים לבדיקה";
}

ScanRuns::ScanRuns(ScanDeps deps) : deps_(std::move(deps)), text_(writeResults({})) {
  if (!deps_.scan && !deps_.scanOpen)
    deps_.scanOpen = [](const std::string& p, platform::InputFile& file, const std::atomic<bool>& stop) {
      return scanFile(p, file, [](const std::string& f) { return authenticode(f); }, &stop);
    };
  if (!deps_.now) deps_.now = [] { return std::chrono::steady_clock::now(); };
  if (!deps_.spawn)
    deps_.spawn = [](std::function<void()> f) { (void)kes::spawn(std::move(f)); };
  if (!deps_.conf) deps_.conf = [] { return Settings{}; };
}

void ScanRuns::runScan(ScanPlan plan) {
  {
    std::lock_guard lk(mu_);
    if (st_.running) return;
    st_.running = true;
    st_.phase = "collect";
    st_.scanned = 0;
    st_.errors = 0;
    st_.found = 0;
    st_.total = 0;
    st_.stopped = false;
    st_.scanSince.reset();
    st_.results.clear();
    text_ = writeResults(st_.results);
    stale_.clear();
    st_.cloud.clear();
    // A stop asked for before this run began was for an earlier one.
    stop_.store(false);
  }
  auto stopped = [this] { return stop_.load(std::memory_order_relaxed); };
  const SkipSet& skip = plan.skip ? *plan.skip : defaultSkip();
  // The walk lists the files on a thread of its own while this one scans
  // them in list order: each thread waits on the system most of the time,
  // and a walk's own checks need not hold up the first scans.
  FileQueue queue;
  CollectOptions opt;
  opt.stop = &stop_;
  // Each file listed is opened before it is handed on when it is next in
  // line: then relative to its open folder, so that the system does not
  // resolve the folder's path again. Else it is handed on as a path, and
  // those listed before it are opened by their whole paths while there is
  // room. (A scan by path opens its files itself.)
  const bool ahead = static_cast<bool>(deps_.scanOpen);
  auto openWhole = [](const std::string& path) { return platform::InputFile::open(platform::fsPath(path)); };
  opt.each = [&queue, &openWhole, ahead](const std::string& path, platform::Folder* folder,
                                         const fs::path::string_type& name) {
    if (ahead && queue.roomAtEnd()) {
      queue.push(path, folder != nullptr ? folder->openFile(name) : openWhole(path));
      return;
    }
    queue.push(path);
    while (ahead && queue.openNext([&](const std::string& p, bool newest) {
      return newest && folder != nullptr ? folder->openFile(name) : openWhole(p);
    })) {
    }
  };
  // A long run of files the walk leaves out (a folder of documents) must
  // not leave the scan without open files.
  if (ahead)
    opt.passed = [&queue, &openWhole] {
      while (queue.openNext([&](const std::string& p, bool) { return openWhole(p); })) {
      }
    };
  opt.found = [this](std::size_t n) {
    std::lock_guard lk(mu_);
    st_.found = static_cast<std::int64_t>(n);
  };
  if (deps_.exclusions) opt.excluded = deps_.exclusions(plan);
  // Compiled while the walk goes on, so the first script scanned does not
  // wait for them.
  if (!stopped()) prepareScriptRules();
  auto walkAll = [&] {
    std::int64_t n = 0;
    try {
      if (!stopped()) n = static_cast<std::int64_t>(collect(plan.roots, plan.limit, skip, opt).size());
    } catch (const std::exception&) {
      // Out of memory mid-walk: what was listed so far is scanned.
      n = static_cast<std::int64_t>(queue.pushed());
    }
    {
      std::lock_guard lk(mu_);
      st_.phase = "scan";
      st_.found = n;
      // What this run will scan: known once the walk is over (a stop
      // during the walk ends the run with what was scanned by then).
      st_.total = stopped() ? 0 : n;
    }
    queue.end();
  };
  std::jthread walker;
  try {
    walker = std::jthread([&] {
      walkAll();
      // Then the thread goes on opening the files next in line until every
      // one is opened or the scan is over.
      try {
        while (ahead && !stopped() && queue.awaitOpening())
          while (queue.openNext([&](const std::string& p, bool) { return openWhole(p); })) {
          }
      } catch (const std::exception&) {
        // Out of memory: the scanning thread opens the rest itself.
      }
    });
  } catch (const std::system_error&) {
    walkAll();  // no thread to be had: the walk first, then the scans
  }
  std::vector<FileResult> local;
  {
    // However the scans end, the queue is closed before the walking thread
    // is waited for: it gives up opening, and what it opened is closed.
    struct Closing {
      FileQueue& queue;
      std::jthread& walker;
      ~Closing() {
        queue.close();
        if (walker.joinable()) walker.join();
      }
    } closing{queue, walker};

    bool timed = false;
    for (FileQueue::File f; queue.take(f);) {
      if (stopped()) break;
      if (!timed) {
        // The rate behind the estimate is kept from the first scan on.
        std::lock_guard lk(mu_);
        st_.scanSince = deps_.now();
        timed = true;
      }
      auto scanOpen = [this](const std::string& p, platform::InputFile& file) {
        return deps_.scanOpen(p, file, stop_);
      };
      auto r = !deps_.scanOpen ? cachedScan(deps_.cache, f.path,
                                            [this](const std::string& p) { return deps_.scan(p, stop_); })
               : f.opened      ? cachedScanFile(deps_.cache, f.path, std::move(*f.opened), scanOpen)
                               : cachedScanFile(deps_.cache, f.path, scanOpen);
      f.opened.reset();
      // A file whose read the stop cut short counts for nothing.
      if (stopped() && !r) break;
      {
        std::lock_guard lk(mu_);
        ++st_.scanned;
        if (!r) ++st_.errors;
      }
      if (r && *r) local.push_back(std::move(**r));
    }
  }
  // The walk has ended or ended at the stop: the record's phase and total
  // were its to set.

  // A stopped run skips the outside opinions: the user asked for the end,
  // and the hash lookup and Defender take seconds each.
  CloudLookup cl{std::nullopt, "off"};
  if (!stopped()) {
    {
      std::lock_guard lk(mu_);
      st_.phase = "cloud";
    }
    std::vector<std::string> hashes;
    {
      std::unordered_set<std::string> seen;
      for (const auto& r : local) {
        if (hashes.size() >= kCloudPerRun) break;
        if (seen.insert(r.SHA256).second) hashes.push_back(r.SHA256);
      }
    }
    const Settings conf = deps_.conf();
    if (deps_.cloud != nullptr) cl = cloudLookup(*deps_.cloud, conf.Cloud, hashes);
    applyCloud(local, cl.table);
  }

  // Read again: the switch may have changed while the cloud was asked.
  if (!stopped() && deps_.conf().Defender) {
    {
      std::lock_guard lk(mu_);
      st_.phase = "defender";
    }
    std::size_t asked = 0;
    for (auto& r : local) {
      if (asked >= kDefenderPerRun || stopped()) break;
      if (r.Verdict == "clean") continue;
      ++asked;
      if (deps_.defender) deps_.defender(r);
    }
  }

  std::vector<std::shared_ptr<FileResult>> kept;
  for (auto& r : local) {
    if (r.Verdict == "clean") continue;
    if (plan.dangerousOnly && r.Verdict != "dangerous") continue;
    kept.push_back(std::make_shared<FileResult>(std::move(r)));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a->Score > b->Score; });
  if (deps_.history != nullptr) {
    std::vector<const FileResult*> all;
    all.reserve(kept.size());
    for (const auto& r : kept) all.push_back(r.get());
    deps_.history->addAll(all, plan.source);
  }

  if (deps_.cache != nullptr) (void)deps_.cache->save();

  const std::size_t n = kept.size();
  // Written before they are shown: nothing else can reach them yet.
  ResultsText text = writeResults(kept);
  {
    std::lock_guard lk(mu_);
    st_.results = std::move(kept);
    text_ = std::move(text);
    stale_.clear();
    st_.cloud = cl.outcome;
    st_.stopped = stopped();
    st_.phase = "done";
    st_.running = false;
    stop_.store(false);
  }
  ended_.notify_all();
  if (deps_.notify) deps_.notify(kScanDoneTitle, scanDoneText(n));
}

bool ScanRuns::stop(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!st_.running) return false;
  stop_.store(true);
  ended_.wait_for(lk, wait, [this] { return !st_.running; });
  return true;
}

void ScanRuns::start(ScanPlan plan) {
  deps_.spawn([this, plan = std::move(plan)]() mutable { runScan(std::move(plan)); });
}

bool ScanRuns::startPathScan(const std::string& path) {
  std::error_code ec;
  const fs::path given = platform::fsPath(path);
  auto st = fs::status(given, ec);
  if (ec || !fs::exists(st)) return false;
  // A path named on purpose that is a link is resolved: its target is
  // scanned and reported under the path where it really lies.
  // Bytes that are not UTF-8 (a name from the command line) become the
  // platform's text for them, like every path a walk reports.
  std::string root = pathText(given);
  if (fs::is_symlink(fs::symlink_status(given, ec))) {
    auto real = fs::canonical(given, ec);
    if (ec) return false;
    root = pathText(real);
  }
  {
    std::lock_guard lk(mu_);
    if (st_.running) return false;
  }
  start(ScanPlan{{root}, kPathLimit, std::nullopt, false, fs::is_directory(st) ? "folder" : "file", true});
  return true;
}

bool ScanRuns::inResults(const std::string& path) const {
  std::lock_guard lk(mu_);
  for (const auto& r : st_.results)
    if (r->Path == path) return true;
  return false;
}

void ScanRuns::markIsolated(const std::string& path) {
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < st_.results.size(); ++i) {
    auto& r = st_.results[i];
    if (r->Path != path || r->Isolated) continue;
    r->Isolated = true;
    stale_.push_back(i);
  }
}

void ScanRuns::refreshText() const {
  if (stale_.empty()) return;
  std::sort(stale_.begin(), stale_.end());
  // A new text: answers being sent keep the one they took. Unchanged
  // results are copied over as they were written.
  const std::string& old = *text_.text;
  ResultsText next;
  std::string text;
  text.reserve(old.size() + 64 * stale_.size());
  text += '[';
  next.ends.reserve(st_.results.size());
  auto changed = stale_.begin();
  for (std::size_t i = 0; i < st_.results.size(); ++i) {
    if (i > 0) text += ',';
    if (changed != stale_.end() && *changed == i) {
      text += dumpJson(toJson(*st_.results[i]));
      ++changed;  // each result is marked once: it is isolated from then on
    } else {
      const std::size_t begin = i == 0 ? 1 : text_.ends[i - 1] + 1;
      text.append(old, begin, text_.ends[i] - begin);
    }
    next.ends.push_back(text.size());
  }
  text += ']';
  next.text = std::make_shared<const std::string>(std::move(text));
  text_ = std::move(next);
  stale_.clear();
}

ScanState ScanRuns::snapshot() const {
  std::lock_guard lk(mu_);
  ScanState s = st_;
  // Deep copies: the isolated flag of the stored records changes under the lock.
  for (auto& r : s.results) r = std::make_shared<FileResult>(*r);
  return s;
}

Json ScanRuns::stateJson() const {
  std::lock_guard lk(mu_);
  return withTail(encodeFields(st_, kStateFields), st_, deps_.now());
}

ScanAnswer ScanRuns::answer() const {
  std::lock_guard lk(mu_);
  refreshText();
  return {withTail(encodeFields(st_, kAnswerFields), st_, deps_.now()), text_.text};
}

}  // namespace kes
