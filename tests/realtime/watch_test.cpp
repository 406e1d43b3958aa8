#include "realtime/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "core/worker.h"
#include "platform/folder.h"
#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

TEST(WatchFilter, WhatIsQueued) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"C:\\Users\\u\\Downloads\\notes.txt", true},  // user-visible folder, any file
      {"/home/u/Documents/report.PDF", true},
      {"/home/u/AppData/Local/Temp/x.dat", true},
      {"/home/u/OneDrive/a.bin", true},
      {"/home/u/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/a.lnk", true},
      {"/home/u/projects/deep/er/tool.PS1", true},  // watched extension anywhere
      {"/home/u/projects/x.pif", true},
      {"/home/u/projects/lib.dll", false},  // not a watched extension, not user-visible
      {"/home/u/projects/notes.txt", false},
      {"/home/u/Downloads/setup.exe.crdownload", false},
      {"/home/u/Downloads/a.exe.part", false},
      {"/home/u/Downloads/a.TMP", false},
      {"/home/u/Downloads/abc.tvq", false},
      {"C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\User Data\\x.exe", false},
      {"/home/u/work/node_modules/pkg/install.bat", false},
      {"/home/u/work/.git/hooks/x.cmd", false},
      {"/home/u/AppData/Local/Kestrane/settings.exe", false},
      {"/home/u/AppData/Local/Torvelle/Quarantine/x.exe", false},
      {"/home/u/Downloads/../node_modules/x.exe", false},  // cleaned before matching
      {"/home/u//node_modules//x.exe", false},
      {"/home/u/Downloads/./a.txt", true},
      {"/home/u/exe", false},  // no extension
      {"/home/u/my.git/hooks/x.cmd", true},  // a fragment counts only from a separator on
      {"/home/u/Downloads/node_modules", true},  // ... and only whole, to its closing separator
      {"/home/u/AppData/Local/Pip/cache/x.bat", false},
      {"/home/u/scoop/apps/tool/current/x.ps1", false},
      {"/home/u/x.go/pkg/mod/a.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(worthWatching(c.path), c.want) << c.path;
}

// The matching form: cleaned, lowered, backslashed. Names that merely
// start or end with dots are kept; "." and ".." elements and doubled
// separators are cleaned away.
TEST(WatchFilter, TheMatchingFormOfAPath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/Home/U/Downloads/A.EXE", "\\home\\u\\downloads\\a.exe"},
      {"/home/u/.hidden/x..y/..z/z.", "\\home\\u\\.hidden\\x..y\\..z\\z."},
      {"/home/u/Downloads/", "\\home\\u\\downloads\\"},
      {"/home/u/./Downloads/../Desktop/a.exe", "\\home\\u\\desktop\\a.exe"},
      {"/home/u/Downloads/.", "\\home\\u\\downloads\\"},
      {"/home/u/Downloads/..", "\\home\\u\\"},
      {"/home//u///a.exe", "\\home\\u\\a.exe"},
      {"./a.exe", "a.exe"},
      {"/home/u/D\xc3\xb3" "cs/\xc3\x81.EXE", "\\home\\u\\d\xc3\xb3" "cs\\\xc3\x81.exe"},
      {"..", ".."},
      {".", "."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(watchForm(c.path), c.want) << c.path;
}

TEST(WatchFilter, LinuxHomesKeepCachesBrowsersTrashAndOwnDataOut) {
  const char* linuxOnly[] = {
      "/home/u/.cache/thing/run.exe",
      "/home/u/.mozilla/firefox/p/x.exe",
      "/home/u/.config/google-chrome/Default/x.exe",
      "/home/u/.local/share/Trash/files/x.exe",
      "/home/u/.local/share/Kestrane/x.exe",
  };
  for (const char* p : linuxOnly) {
    EXPECT_EQ(worthWatching(p), platform::kWindows) << p;
    EXPECT_EQ(watchFolder(fs::path(p).parent_path()), platform::kWindows) << p;
  }
  EXPECT_FALSE(watchFolder("/home/u/node_modules"));
  EXPECT_FALSE(watchFolder("/home/u/a/node_modules/b"));
  EXPECT_TRUE(watchFolder("/home/u/node_modules_backup"));
  EXPECT_TRUE(watchFolder("/home/u/Downloads"));
}

TEST(WatchFolders, StartupAndPolledFoldersInOrder) {
  ScopedEnv app("APPDATA", "/r/roam");
  ScopedEnv pd("ProgramData", "/r/pd");
  ScopedEnv home("USERPROFILE", "/r/home");
  ScopedEnv tmp("TEMP", "/r/tmp");
  const fs::path user = fs::path("/r/roam/Microsoft/Windows/Start Menu/Programs/Startup");
  const fs::path all = fs::path("/r/pd/Microsoft/Windows/Start Menu/Programs/StartUp");
  EXPECT_EQ(startupDirs(), (std::vector<fs::path>{user, all}));
  EXPECT_EQ(watchDirs(), (std::vector<fs::path>{"/r/home/Downloads", "/r/home/Desktop",
                                                "/r/home/Documents", "/r/tmp", user, all}));
  ScopedEnv noApp("APPDATA", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/r/xdg");
  if (platform::kWindows) {
    EXPECT_EQ(startupDirs(), (std::vector<fs::path>{all}));
  } else {
    // Linux without the Windows variables: the XDG autostart folders.
    EXPECT_EQ(startupDirs(), (std::vector<fs::path>{"/r/xdg/autostart", all}));
    ScopedEnv noPd("ProgramData", "");
    ScopedEnv sys("XDG_CONFIG_DIRS", "/r/sysxdg:/other");
    EXPECT_EQ(startupDirs(), (std::vector<fs::path>{"/r/xdg/autostart", "/r/sysxdg/autostart"}));
  }
}

// A pipeline on a hand-driven clock, protection on unless a test turns it off.
struct Harness {
  Harness() = default;
  explicit Harness(ScanPace pc) : pace(pc) {}
  TempDir t;
  TimePoint now = TimePoint{} + 1000h;
  Settings conf;
  std::vector<fs::path> asked;  // candidate tests made
  std::set<fs::path> unreadable;
  ScanPace pace;
  FilePipeline p{[this] { return conf; },
                 [this](const fs::path& f) {
                   asked.push_back(f);
                   if (unreadable.contains(f)) return FilePipeline::Check::unreadable;
                   return f.extension() != ".txt" || f.filename() == "yes.txt"
                              ? FilePipeline::Check::scan
                              : FilePipeline::Check::skip;
                 },
                 [this] { return now; }, pace};
  fs::path file(const std::string& name, const std::string& body = "MZ") {
    fs::path f = t / "Downloads" / name;
    writeText(f, body);
    return f;
  }
  std::vector<std::string> passAfter(std::chrono::milliseconds d) {
    now += d;
    return p.processPass();
  }
  // The scan workers, as the program starts them, each scanning with `scan`.
  bool startWorkers(Workers& workers, FileScanTask scan) {
    std::vector<Worker> list;
    for (int i = 0; i < FilePipeline::kWorkers; ++i)
      list.push_back({"scan " + std::to_string(i), 0ms, true,
                      [this, scan](TimePoint) { (void)scanWorkerPass(p, scan); }, [this] { p.close(); }});
    return workers.start(std::move(list));
  }
  // Takes every queued file as the scan workers would; `read` answers
  // whether the scan could read it. The paths taken, in queue order.
  std::vector<std::string> scanQueued(bool read = true) {
    std::vector<std::string> out;
    while (auto j = p.take(false)) {
      out.push_back(j->path);
      p.finish(*j, read);
    }
    return out;
  }
};

TEST(FilePipeline, ScansASettledFileOnceAfterTwoLooksTwoSecondsApart) {
  Harness h;
  fs::path f = h.file("a.exe");
  h.p.queueFile(f);
  h.p.queueFile(f);
  EXPECT_EQ(h.p.pendingCount(), 1u);
  EXPECT_EQ(h.p.pendingEntry(f.string())->size, -1);
  EXPECT_TRUE(h.passAfter(1500ms).empty());  // first look: the size is noted
  EXPECT_EQ(h.p.pendingEntry(f.string())->size, 2);
  EXPECT_TRUE(h.passAfter(1500ms).empty());  // same size, only 1.5 s
  EXPECT_EQ(h.passAfter(1500ms), (std::vector<std::string>{f.string()}));
  EXPECT_EQ(h.p.pendingCount(), 0u);
  EXPECT_EQ(h.p.queuedCount(), 1u);

  // Noticed again while it waits for a worker: not queued twice.
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_TRUE(h.passAfter(3000ms).empty());
  EXPECT_EQ(h.scanQueued(), (std::vector<std::string>{f.string()}));

  // The same version noticed again once scanned is dropped without a scan.
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_TRUE(h.passAfter(3000ms).empty());
  EXPECT_EQ(h.p.pendingCount(), 0u);
  EXPECT_EQ(h.asked.size(), 1u);

  // A changed version is a new file.
  writeText(f, "MZ and more");
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 1u);
}

TEST(FilePipeline, AGrowingFileWaitsAndNoticesRestartTheSettleTime) {
  Harness h;
  fs::path f = h.file("big.exe", "MZ");
  h.p.queueFile(f);
  for (int i = 0; i < 5; ++i) {
    writeText(f, std::string(static_cast<std::size_t>(100 * (i + 1)), 'x'));
    EXPECT_TRUE(h.passAfter(2500ms).empty()) << i;
  }
  h.passAfter(1000ms);
  h.p.queueFile(f);  // a fresh notice without a change
  EXPECT_TRUE(h.passAfter(1999ms).empty());
  EXPECT_EQ(h.passAfter(1ms).size(), 1u);
}

// A file that changes after its first look is never settled on the size
// that look saw: noticed, it keeps the usual pace; not noticed (a folder
// only the poller lists), it is held back a pass longer, never less.
TEST(FilePipeline, AChangeAfterTheFirstLookIsSeenWithOrWithoutANotice) {
  Harness h;
  fs::path noticed = h.file("noticed.exe", "MZ");
  fs::path quiet = h.file("quiet.exe", "MZ");
  h.p.queueFile(noticed);
  h.p.queueFile(quiet);
  EXPECT_TRUE(h.passAfter(1500ms).empty());  // first looks
  writeText(noticed, "MZ grown");
  writeText(quiet, "MZ grown");
  h.now += 500ms;
  h.p.queueFile(noticed);
  EXPECT_TRUE(h.passAfter(1000ms).empty());  // the noticed change is seen here
  EXPECT_TRUE(h.passAfter(1500ms).empty());  // and the quiet one by now
  EXPECT_EQ(h.p.pendingEntry(quiet.string())->size, 8);
  EXPECT_EQ(h.passAfter(1500ms), (std::vector<std::string>{noticed.string()}));
  EXPECT_EQ(h.passAfter(1500ms), (std::vector<std::string>{quiet.string()}));
}

TEST(FilePipeline, DropsGoneFilesFoldersAndWhatIsNotWorthIt) {
  Harness h;
  fs::path gone = h.file("gone.exe");
  fs::path dir = h.t / "Downloads" / "folder.exe";
  fs::create_directories(dir);
  fs::path no = h.file("plain.txt", "hello");
  fs::path yes = h.file("yes.txt", "hello");
  for (const auto& f : {gone, dir, no, yes}) h.p.queueFile(f);
  h.p.queueFile(h.file("x.crdownload"));
  EXPECT_EQ(h.p.pendingCount(), 4u);
  fs::remove(gone);
  h.passAfter(1500ms);
  EXPECT_EQ(h.p.pendingCount(), 2u);
  EXPECT_EQ(h.passAfter(3000ms), (std::vector<std::string>{yes.string()}));
  EXPECT_EQ(h.asked.size(), 2u);  // the rejected one is not asked again
  h.p.queueFile(no);
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  EXPECT_EQ(h.asked.size(), 2u);

  h.conf.Protect = false;
  h.p.queueFile(h.file("off.exe"));
  EXPECT_EQ(h.p.pendingCount(), 0u);
}

TEST(FilePipeline, TheDoneSetIsEmptiedPastItsBound) {
  Harness h;
  h.p.addDoneKeys(FilePipeline::kDoneMax - 1);
  fs::path f = h.file("a.exe");
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 1u);
  EXPECT_EQ(h.scanQueued().size(), 1u);
  EXPECT_EQ(h.p.doneCount(), FilePipeline::kDoneMax);  // at the bound, kept
  fs::path g = h.file("b.exe");
  h.p.queueFile(g);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 1u);
  EXPECT_EQ(h.scanQueued().size(), 1u);
  EXPECT_EQ(h.p.doneCount(), 0u);  // one past it: emptied
  // So an old version may be considered again.
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 1u);
}

TEST(FilePipeline, AFileNotReadIsTriedAgainAndOnlyAReadMarksItDone) {
  Harness h;
  fs::path f = h.file("locked.exe");
  h.unreadable.insert(f);
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_TRUE(h.passAfter(3000ms).empty());  // the candidate test could not open it
  EXPECT_EQ(h.p.doneCount(), 0u);
  ASSERT_TRUE(h.p.pendingEntry(f.string()));
  EXPECT_EQ(h.p.pendingEntry(f.string())->failures, 1);

  // Tried again at the next pass after the first delay, without settling anew.
  h.unreadable.clear();
  EXPECT_EQ(h.passAfter(FilePipeline::kRetryFirst), (std::vector<std::string>{f.string()}));
  EXPECT_EQ(h.asked.size(), 2u);

  // The scan could not read it either: back in the table, the delay doubled.
  EXPECT_EQ(h.scanQueued(false).size(), 1u);
  EXPECT_EQ(h.p.doneCount(), 0u);
  EXPECT_EQ(h.p.pendingEntry(f.string())->failures, 2);
  EXPECT_TRUE(h.passAfter(FilePipeline::kRetryFirst).empty());
  EXPECT_EQ(h.passAfter(FilePipeline::kRetryFirst).size(), 1u);
  EXPECT_EQ(h.scanQueued(true).size(), 1u);
  EXPECT_EQ(h.p.doneCount(), 1u);
  EXPECT_EQ(h.p.pendingCount(), 0u);

  // The delay stops growing at its bound.
  fs::path g = h.file("never.exe");
  h.unreadable.insert(g);
  h.p.queueFile(g);
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  for (int i = 0; i < 8; ++i) {
    h.passAfter(FilePipeline::kRetryMax);
    EXPECT_EQ(h.p.pendingEntry(g.string())->failures, i + 2) << i;
  }
  // A file that is gone by then is simply dropped.
  fs::remove(g);
  h.passAfter(FilePipeline::kRetryMax);
  EXPECT_EQ(h.p.pendingCount(), 0u);
}

// A burst larger than the queue: the queue never holds more than its bound,
// and the rest is handed on as the workers take, first come first served,
// each file tested once, without waiting for further passes.
TEST(FilePipeline, TheQueueIsBoundedAndRefilledAsTheWorkersTake) {
  Harness h;
  const std::size_t n = 4 * FilePipeline::kQueueMax + 36;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < n; ++i) {
    fs::path f = h.file("f" + std::to_string(i) + ".exe");
    h.p.queueFile(f);
    all.push_back(f.string());
    h.now += 1ms;  // noticed one after the other
  }
  h.passAfter(1500ms);
  auto first = h.passAfter(3000ms);
  EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + FilePipeline::kQueueMax));
  EXPECT_EQ(h.p.queuedCount(), FilePipeline::kQueueMax);
  EXPECT_EQ(h.p.pendingCount(), n - FilePipeline::kQueueMax);
  EXPECT_TRUE(h.passAfter(1500ms).empty());  // no room yet

  std::vector<std::string> taken;
  std::size_t most = 0;
  while (auto j = h.p.take(false)) {
    most = std::max(most, h.p.queuedCount() + 1);
    taken.push_back(j->path);
    h.p.finish(*j, true);
  }
  EXPECT_EQ(taken, all);
  EXPECT_LE(most, FilePipeline::kQueueMax);
  EXPECT_EQ(h.p.pendingCount(), 0u);
  EXPECT_EQ(h.asked.size(), n);
  EXPECT_EQ(h.p.doneCount(), n);
}

// Settled files the candidate test turns down do not hold the burst up
// either: the scannable ones behind them still reach the workers at once.
TEST(FilePipeline, SkippedFilesDoNotHoldBackTheRestOfABurst) {
  Harness h;
  const std::size_t n = 2 * FilePipeline::kQueueMax;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < n; ++i) {
    h.p.queueFile(h.file("no" + std::to_string(i) + ".txt", "hello"));
    h.now += 1ms;
  }
  for (std::size_t i = 0; i < n; ++i) {
    fs::path f = h.file("yes" + std::to_string(i) + ".exe");
    h.p.queueFile(f);
    want.push_back(f.string());
    h.now += 1ms;
  }
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  EXPECT_EQ(h.scanQueued(), want);
  EXPECT_EQ(h.p.pendingCount(), 0u);
}

TEST(FilePipeline, TheDiskIsTouchedOutsideThePipelineLock) {
  Harness h;
  fs::path f = h.file("a.exe");
  std::vector<std::future<std::size_t>> asks;
  bool free = false;
  FilePipeline p{[&] { return h.conf; },
                 [&](const fs::path&) {
                   // Another task uses the table while the test opens the file.
                   asks.push_back(std::async(std::launch::async, [&] { return p.pendingCount(); }));
                   free = asks.back().wait_for(5s) == std::future_status::ready;
                   return FilePipeline::Check::scan;
                 },
                 [&] { return h.now; }};
  p.queueFile(f);
  h.now += 1500ms;
  p.processPass();
  h.now += 3000ms;
  EXPECT_EQ(p.processPass().size(), 1u);
  EXPECT_TRUE(free) << "the candidate test ran under the pipeline lock";
}

TEST(ScanWorkers, ThreeWorkersScanAtOnceNoMoreAndAThrowingScanFreesItsWorker) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  std::vector<std::string> scanned;
  auto scan = [&](const std::string& path) {
    std::unique_lock lk(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    --running;
    ++finished;
    scanned.push_back(path);
    cv.notify_all();
    if (path.ends_with("boom.exe")) throw std::runtime_error("boom");
    return true;
  };
  Workers workers;
  ASSERT_TRUE(h.startWorkers(workers, scan));

  for (const char* n : {"a.exe", "boom.exe", "c.exe", "d.exe", "e.exe"}) h.p.queueFile(h.file(n));
  // Settled files are handed on by the pass or by a worker's take, whichever
  // comes first (a worker still on its way into take may): what counts is
  // where they end up, not which call moved them.
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  auto waitUntil = [&](auto pred, const char* what) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, pred)) << what;
  };
  waitUntil([&] { return running == 3; }, "three scans running");
  EXPECT_EQ(h.p.queuedCount(), 2u);  // the other two wait in the queue, not in threads
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  waitUntil([&] { return finished == 5; }, "all five scanned");
  EXPECT_EQ(peak, 3);

  // The worker whose scan threw goes on: a later file is still scanned.
  h.p.queueFile(h.file("later.exe"));
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  waitUntil([&] { return finished == 6; }, "the later file scanned");
  workers.stopAll();
  EXPECT_EQ(h.p.doneCount(), 6u);  // the throwing one counts as looked at
}

// Quick scans are taken one at a time however many files wait; once a
// scan ended slow, the waiting files are scanned three at a time.
TEST(ScanWorkers, QuickScansGoOneAtATimeAndSlowOnesThreeAtATime) {
  const auto slow = 500ms;
  Harness h(ScanPace{slow, 1h});  // no help for a scan only because it runs long
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  auto scan = [&](const std::string& path) {
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock lk(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    if (path.ends_with("slow.exe")) {
      // Runs until it counts as slow, by the clock the pipeline reads.
      lk.unlock();
      while (std::chrono::steady_clock::now() - began < slow + 10ms) std::this_thread::yield();
      lk.lock();
    }
    if (path.find("held") != std::string::npos) cv.wait(lk, [&] { return release; });
    --running;
    ++finished;
    cv.notify_all();
    return true;
  };
  Workers workers;
  ASSERT_TRUE(h.startWorkers(workers, scan));
  auto waitUntil = [&](auto pred, const char* what) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, pred)) << what;
  };

  for (int i = 0; i < 8; ++i) h.p.queueFile(h.file("quick" + std::to_string(i) + ".exe"));
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  waitUntil([&] { return finished == 8; }, "the quick files scanned");
  EXPECT_EQ(peak, 1);

  for (const char* n : {"slow.exe", "held1.exe", "held2.exe", "held3.exe"}) h.p.queueFile(h.file(n));
  h.passAfter(1500ms);
  h.passAfter(3000ms);
  waitUntil([&] { return running == 3; }, "three held scans running after the slow one");
  EXPECT_EQ(finished, 9);
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  waitUntil([&] { return finished == 12; }, "all scanned");
  workers.stopAll();
}

TEST(ProfileWatcher, TellsWhetherItIsArmedAndWhyNot) {
  TempDir t;
  Settings conf;
  FilePipeline p{[&] { return conf; }, nullptr};
  ProfileWatcher missing(p, t / "no-such-home");
  EXPECT_TRUE(missing.pass());
  WatchHealth h = missing.health();
  EXPECT_FALSE(h.armed);
  EXPECT_NE(h.error.find("no-such-home"), std::string::npos) << h.error;

  ProfileWatcher none(p, fs::path());
  EXPECT_FALSE(none.pass());
  EXPECT_FALSE(none.health().error.empty());

  fs::create_directories(t / "real" / "Downloads");
  fs::create_directory_symlink(t / "real", t / "home");
  ProfileWatcher linked(p, t / "home");
  std::thread th([&] { linked.pass(); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!linked.health().armed) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the linked profile was never armed";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(linked.health().folders, 2u);
  EXPECT_EQ(linked.health().error, "");
  linked.stop();
  th.join();
}

TEST(FilePoller, BaselineThenNewFilesAndANewBaselineAfterOff) {
  TempDir t;
  fs::path d = t / "Downloads", s = t / "Startup";
  writeText(d / "old.exe", "x");
  fs::create_directories(d / "sub");
  std::vector<fs::path> queued;
  auto q = [&](const fs::path& f) { queued.push_back(f); };
  FilePoller poller;
  const std::vector<fs::path> dirs{d, s};
  poller.pass(true, dirs, q);
  EXPECT_TRUE(queued.empty());  // baseline: files already there are left alone

  writeText(d / "new.exe", "x");
  writeText(d / "sub" / "inner.exe", "x");  // the top level only
  writeText(s / "late.exe", "x");           // a folder that appears later gets its baseline first
  poller.pass(true, dirs, q);
  EXPECT_EQ(queued, (std::vector<fs::path>{d / "new.exe"}));
  writeText(s / "later.exe", "x");
  poller.pass(true, dirs, q);
  EXPECT_EQ(queued, (std::vector<fs::path>{d / "new.exe", s / "later.exe"}));

  queued.clear();
  poller.pass(false, dirs, q);
  writeText(d / "while-off.exe", "x");
  poller.pass(true, dirs, q);  // new baseline
  EXPECT_TRUE(queued.empty());
  writeText(d / "after.exe", "x");
  poller.pass(true, dirs, q);
  EXPECT_EQ(queued, (std::vector<fs::path>{d / "after.exe"}));

  // Unchanged listings queue nothing; a name that went away is new again
  // when it comes back.
  queued.clear();
  poller.pass(true, dirs, q);
  fs::remove(d / "after.exe");
  poller.pass(true, dirs, q);
  EXPECT_TRUE(queued.empty());
  writeText(d / "after.exe", "y");
  writeText(d / "other.exe", "y");
  poller.pass(true, dirs, q);
  std::ranges::sort(queued);
  EXPECT_EQ(queued, (std::vector<fs::path>{d / "after.exe", d / "other.exe"}));
}

// A link in a polled folder counts as what it leads to: a link to a folder
// is left out like the folder, a link to a file (or to nothing) is a file.
TEST(FilePoller, LinksCountAsWhatTheyLeadTo) {
  TempDir t;
  const fs::path d = t / "Downloads";
  fs::create_directories(d);
  writeText(t / "elsewhere" / "target.exe", "x");
  std::vector<fs::path> queued;
  auto q = [&](const fs::path& f) { queued.push_back(f); };
  FilePoller poller;
  poller.pass(true, {d}, q);
  fs::create_directory_symlink(t / "elsewhere", d / "to-folder");
  fs::create_symlink(t / "elsewhere" / "target.exe", d / "to-file.exe");
  fs::create_symlink(t / "nothing.exe", d / "broken.exe");
  poller.pass(true, {d}, q);
  std::ranges::sort(queued);
  EXPECT_EQ(queued, (std::vector<fs::path>{d / "broken.exe", d / "to-file.exe"}));
}

// Through the poller's open folder, a listed file whose version is done is
// left alone, and a new version or a new file is queued.
TEST(FilePoller, ListedFilesAreLookedAtInTheirFolder) {
  Harness h;
  const fs::path d = h.t / "Downloads";
  fs::create_directories(d);
  FilePoller poller;
  const FilePoller::Queue q = [&](const fs::path& f, platform::Folder& in) { h.p.queueListed(f, in); };
  poller.pass(true, {d}, q);
  const fs::path f = h.file("a.exe");
  h.p.queueFile(f);
  h.passAfter(1500ms);
  h.passAfter(1500ms);
  h.passAfter(1500ms);
  ASSERT_EQ(h.scanQueued().size(), 1u);
  poller.pass(true, {d}, q);  // lists a.exe for the first time: that version is done
  EXPECT_EQ(h.p.pendingCount(), 0u);

  fs::remove(f);
  poller.pass(true, {d}, q);
  h.file("a.exe", "MZ, another version");
  h.file("b.exe");
  poller.pass(true, {d}, q);
  EXPECT_EQ(h.p.pendingCount(), 2u);
  EXPECT_TRUE(h.p.pendingEntry(f.string()));
}

// What the poller lists for the first time is queued unless the pipeline
// already has that very version: settled and queued, or done. A file still
// waiting to settle gets its notice (its settle time restarts), and any
// other version is queued as a new file.
TEST(FilePipeline, ThePollersNoticeSkipsVersionsAlreadyInHand) {
  Harness h;
  fs::path f = h.file("a.exe");
  // As the poller gives them: with the folder its listing opened.
  platform::Folder downloads(h.t / "Downloads");
  h.p.queueFile(f);
  h.passAfter(1500ms);
  h.now += 1s;
  h.p.queueListed(f, downloads);  // still settling
  EXPECT_EQ(h.p.pendingEntry(f.string())->seen, h.now);
  EXPECT_TRUE(h.passAfter(1500ms).empty());
  EXPECT_EQ(h.passAfter(1500ms).size(), 1u);

  h.p.queueListed(f, downloads);  // queued for a worker
  EXPECT_EQ(h.p.pendingCount(), 0u);
  EXPECT_EQ(h.scanQueued().size(), 1u);
  h.p.queueListed(f, downloads);  // done
  EXPECT_EQ(h.p.pendingCount(), 0u);

  writeText(f, "MZ, another version");
  fs::path g = h.file("b.exe");
  h.p.queueListed(f, downloads);
  h.p.queueListed(g, downloads);
  h.p.queueListed(h.t / "Downloads" / "gone.exe", downloads);  // left to the look at the next pass
  EXPECT_EQ(h.p.pendingCount(), 3u);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 2u);

  h.conf.Protect = false;
  h.p.queueListed(h.file("c.exe"), downloads);
  EXPECT_EQ(h.p.pendingCount(), 0u);
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// The user's exclusions keep files out of the pending table.
TEST(FilePipeline, UserExclusionsAreNeverQueued) {
  Harness h;
  const fs::path dir = h.t / "Downloads";
  h.conf.Excl.Folders = {(dir / "games").string()};
  h.conf.Excl.Files = {(dir / "keep.exe").string()};
  h.conf.Excl.Extensions = {"iso"};
  for (const char* n : {"games/a.exe", "keep.exe", "disk.iso", "gamesx/b.exe", "run.exe"}) {
    writeText(dir / n, "MZ");
    h.p.queueFile(dir / n);
  }
  EXPECT_EQ(h.p.pendingCount(), 2u);
  EXPECT_TRUE(h.p.pendingEntry((dir / "gamesx/b.exe").string()));
  EXPECT_TRUE(h.p.pendingEntry((dir / "run.exe").string()));
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// A change of the settings between two notices applies to the later one,
// also for a file already waiting: a repeated notice restarts its settle
// time only while the file would still be queued.
TEST(FilePipeline, SettingsChangedMidBurstApplyToLaterNotices) {
  Harness h;
  const fs::path dir = h.t / "Downloads";
  auto notice = [&](const char* name) {
    writeText(dir / name, "MZ");
    h.p.queueFile(dir / name);
    return h.p.pendingEntry((dir / name).string());
  };
  auto seen = [&](const char* name) { return h.p.pendingEntry((dir / name).string())->seen; };

  const TimePoint t0 = h.now;
  ASSERT_TRUE(notice("a.exe"));
  ASSERT_TRUE(notice("b.exe"));

  h.conf.Excl.Folders = {(dir / "games").string()};
  h.now += 1s;
  EXPECT_FALSE(notice("games/c.exe"));
  EXPECT_TRUE(notice("a.exe"));
  EXPECT_EQ(seen("a.exe"), h.now);

  h.conf.Excl.Files = {(dir / "b.exe").string()};
  h.now += 1s;
  h.p.queueFile(dir / "b.exe");  // excluded now: its settle time stays
  EXPECT_EQ(seen("b.exe"), t0);
  EXPECT_FALSE(notice("games/d.exe"));

  h.conf.Protect = false;
  h.now += 1s;
  h.p.queueFile(dir / "a.exe");
  EXPECT_EQ(seen("a.exe"), t0 + 1s);
  EXPECT_FALSE(notice("e.exe"));

  h.conf.Protect = true;
  h.conf.Excl = {};
  EXPECT_TRUE(notice("games/c.exe"));
  EXPECT_TRUE(notice("e.exe"));
  h.p.queueFile(dir / "b.exe");
  EXPECT_EQ(seen("b.exe"), h.now);
  EXPECT_EQ(h.p.pendingCount(), 4u);
}

}  // namespace
}  // namespace kes
