/*
 * Tests process watching. The risky-path rules are checked for Windows-style paths, for explicit
 * Linux folder lists and for folders taken from environment variables. ProcWatcher runs over a
 * fake process table: its first pass after protection is switched on only learns what is running,
 * and later passes offer each new risky process once to the ProcChecks queue. Clean cached
 * versions, exclusions, unreadable images and a full queue are all covered. checkProc runs over
 * fake scan, history and event dependencies, and the worker list and queue closing are checked
 * last.
 */
#include "realtime/procwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "realtime/realtime.h"
#include "realtime/watch.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
using platform::Proc;

TEST(RiskyProcPath, WindowsRule) {
  struct Case {
    const char* path;
    bool risky;
  };
  // Matching ignores case. Only paths ending in .exe count, and only under Downloads,
  // AppData\Local\Temp, AppData\Roaming, Desktop, Users\Public or ProgramData.
  const Case cases[] = {
      {R"(C:\Users\ann\Downloads\setup.exe)", true},
      {R"(C:\USERS\ANN\DOWNLOADS\SETUP.EXE)", true},
      {R"(C:\Users\ann\AppData\Local\Temp\x\a.exe)", true},
      {R"(C:\Users\ann\AppData\Roaming\tool\a.exe)", true},
      {R"(C:\Users\ann\Desktop\a.exe)", true},
      {R"(C:\Users\Public\a.exe)", true},
      {R"(C:\ProgramData\x\a.exe)", true},
      {R"(C:\Users\ann\AppData\Local\Programs\a.exe)", false},  // not the temp folder
      {R"(C:\Program Files\App\a.exe)", false},
      {R"(C:\Users\ann\Downloads\a.scr)", false},  // only .exe images
      {R"(C:\Users\ann\Downloads\a.exe.txt)", false},
      {R"(C:\Users\ann\Downloads)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(riskyWindowsImage(c.path), c.risky) << c.path;
}

TEST(RiskyProcPath, LinuxFolderRule) {
  // Folders are matched by whole path components, with or without a trailing slash: /tmpfoo is not
  // under /tmp, and the folder itself is not risky.
  const std::vector<std::string> dirs = {"/tmp", "/home/ann/Downloads/", "/home/ann/.config"};
  struct Case {
    const char* path;
    bool risky;
  };
  const Case cases[] = {
      {"/tmp/x", true},
      {"/tmp/a/b/c", true},
      {"/home/ann/Downloads/updater", true},  // whatever the name
      {"/home/ann/.config/app/run", true},
      {"/tmpfoo/x", false},  // a folder with the same start
      {"/tmp", false},
      {"/home/ann/downloads/x", false},  // case is kept on Linux
      {"/usr/bin/sleep", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(riskyImageUnder(c.path, dirs), c.risky) << c.path;
}

TEST(RiskyProcPath, FoldersComeFromTheVariables) {
  // A root outside every temporary folder (it need not exist).
  const std::string root = "/nonexistent-kes-root";
  // HOME supplies .config, Downloads and Desktop, USERPROFILE supplies Downloads and Desktop, and
  // ProgramData and TMPDIR count as wholes.
  test::ScopedEnv home("HOME", root + "/home");
  test::ScopedEnv prof("USERPROFILE", root + "/prof");
  test::ScopedEnv pd("ProgramData", root + "/pd");
  test::ScopedEnv tmpdir("TMPDIR", root + "/t");
  for (std::string p : {"/home/.config/a", "/home/Downloads/a", "/home/Desktop/a",
                        "/prof/Downloads/a", "/prof/Desktop/a", "/pd/a", "/t/a"})
    EXPECT_TRUE(riskyProcPath(root + p)) << p;
  // These three folders are risky whatever the variables say.
  for (std::string p : {"/dev/shm/a", "/var/tmp/a", "/tmp/a"}) EXPECT_TRUE(riskyProcPath(p)) << p;
  EXPECT_FALSE(riskyProcPath(root + "/home/Documents/a"));
  EXPECT_FALSE(riskyProcPath(root + "/prof/bin/a"));
  EXPECT_FALSE(riskyProcPath("/usr/bin/sleep"));
}

// A process table the test changes between passes.
struct Table {
  std::vector<Proc> procs;
  // The lambda captures this and returns a copy of procs at call time, so edits between passes are
  // seen. The Table must outlive the watcher.
  ProcWatcher::Lister lister() {
    return [this] { return procs; };
  }
};

// Each fake process is named "p" followed by its PID.
Proc proc(int pid, std::string path) { return {pid, "p" + std::to_string(pid), std::move(path)}; }

struct WatchWorld {
  VerdictCache cache;
  ProcChecks checks;
  Table table;
  // Any path starting with /risky/ is risky. A path's version key is the path plus "|1|2",
  // matching the keys stored in the cache, and paths ending in "gone" get no key.
  ProcWatcher watcher{cache, checks, table.lister(),
                      [](std::string_view p) { return p.starts_with("/risky/"); },
                      [](const std::string& p) -> std::optional<std::string> {
                        if (p.ends_with("gone")) return std::nullopt;
                        return p + "|1|2";
                      }};
  std::vector<int> taken() {
    std::vector<int> out;
    while (auto j = checks.take(false)) out.push_back(j->proc.PID);
    return out;
  }
};

TEST(ProcWatcher, LearnsFirstThenOffersOnlyNewRiskyProcesses) {
  WatchWorld w;
  w.table.procs = {proc(1, "/risky/a"), proc(2, "/usr/bin/b")};
  EXPECT_EQ(w.watcher.pass(true), 0u);  // learning pass
  w.table.procs.push_back(proc(3, "/risky/c"));
  w.table.procs.push_back(proc(4, "/usr/bin/d"));
  w.table.procs.push_back(proc(5, ""));           // image unreadable
  w.table.procs.push_back(proc(6, "/risky/gone"));  // file vanished
  // Only PID 3 is offered: 4 is not risky, 5 has no path and 6 has no version key.
  EXPECT_EQ(w.watcher.pass(true), 1u);
  EXPECT_EQ(w.taken(), std::vector<int>{3});
  EXPECT_EQ(w.watcher.pass(true), 0u);  // still running: checked once
  // All six new PIDs become known, including those not offered.
  EXPECT_EQ(w.watcher.knownCount(), 6u);
  w.table.procs = {proc(2, "/usr/bin/b")};
  EXPECT_EQ(w.watcher.pass(true), 0u);
  EXPECT_EQ(w.watcher.knownCount(), 1u);  // the ended ones are forgotten
  w.table.procs.push_back(proc(3, "/risky/c"));  // a new start with that ID
  // PID 3 was forgotten when it ended, so it counts as a new start.
  EXPECT_EQ(w.watcher.pass(true), 1u);
}

TEST(ProcWatcher, ProtectionComingBackOnLearnsAgain) {
  WatchWorld w;
  w.table.procs = {proc(1, "/usr/bin/a")};
  w.watcher.pass(true);
  // pass(false) means protection is off. The next pass(true) learns again, so PID 2, started while
  // off, is not offered.
  w.watcher.pass(false);
  w.table.procs.push_back(proc(2, "/risky/started-while-off"));
  EXPECT_EQ(w.watcher.pass(true), 0u);
  w.table.procs.push_back(proc(3, "/risky/after"));
  EXPECT_EQ(w.watcher.pass(true), 1u);
  EXPECT_EQ(w.taken(), std::vector<int>{3});
}

TEST(ProcWatcher, CleanVersionsAreSkippedOthersOfferedEachStart) {
  WatchWorld w;
  // A "clean" verdict for a version suppresses the offer; "suspicious" does not.
  w.cache.store("/risky/clean|1|2", "clean");
  w.cache.store("/risky/bad|1|2", "suspicious");
  w.watcher.pass(true);
  w.table.procs = {proc(1, "/risky/clean"), proc(2, "/risky/bad")};
  EXPECT_EQ(w.watcher.pass(true), 1u);
  EXPECT_EQ(w.taken(), std::vector<int>{2});
  w.table.procs = {};
  w.watcher.pass(true);
  w.table.procs = {proc(7, "/risky/bad")};
  // A new start of the bad version (PID 7) is offered again.
  EXPECT_EQ(w.watcher.pass(true), 1u);
}

TEST(ProcWatcher, FullQueueDefersWithoutLosingOrRepeating) {
  WatchWorld w;
  w.watcher.pass(true);
  const int n = static_cast<int>(ProcChecks::kQueueMax) + 10;
  for (int pid = 1; pid <= n; ++pid) w.table.procs.push_back(proc(pid, "/risky/x"));
  // The queue accepts kQueueMax items. The ten left over are not marked known, so the next pass
  // offers them, and the pass after that offers nothing.
  EXPECT_EQ(w.watcher.pass(true), ProcChecks::kQueueMax);
  EXPECT_EQ(w.checks.queued(), ProcChecks::kQueueMax);
  std::vector<int> all = w.taken();
  EXPECT_EQ(w.watcher.pass(true), 10u);  // the deferred ten, once
  for (int pid : w.taken()) all.push_back(pid);
  EXPECT_EQ(w.watcher.pass(true), 0u);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i + 1);
}

Finding high(const char* code) {
  Finding f;
  f.Sev = "high";
  f.Code = code;
  f.He = code;
  f.En = code;
  return f;
}

// The check over fakes: scans counted per path, verdicts chosen per path.
struct CheckWorld {
  std::map<std::string, int> scans;
  std::map<std::string, std::vector<Finding>> findings;
  std::vector<std::string> history;
  std::vector<std::string> notified;
  // The notifier records each notification body.
  EventLog events{[this](const std::string&, const std::string& b) { notified.push_back(b); },
                  [] { return true; }};
  VerdictCache cache;
  ProcCheckDeps deps() {
    ProcCheckDeps d;
    // Scans are counted per path. Paths ending in "unreadable" fail with nullopt, and the others
    // collect the findings mapped to them before finish().
    d.scan = [this](const std::string& p) -> std::optional<FileResult> {
      ++scans[p];
      if (p.ends_with("unreadable")) return std::nullopt;
      FileResult r;
      r.Path = p;
      for (const auto& f : findings[p]) r.add(f);
      r.finish();
      return r;
    };
    d.history = [this](const FileResult& r, const std::string& src) {
      history.push_back(src + ":" + r.Path);
    };
    d.events = &events;
    d.cache = &cache;
    return d;
  }
};

TEST(CheckProc, VerdictDecidesAlertCacheAndHistory) {
  CheckWorld w;
  // Four high findings against one: odd.exe must end up "suspicious", and bad.pdf.exe may be
  // "dangerous" or "suspicious".
  w.findings["/d/Downloads/bad.pdf.exe"] = {high("a"), high("b"), high("c"), high("d")};
  w.findings["/d/Downloads/odd.exe"] = {high("a")};
  const auto d = w.deps();
  checkProc(d, {{40, "clean", "/d/Downloads/ok"}, "k-ok"});
  checkProc(d, {{41, "odd.exe", "/d/Downloads/odd.exe"}, "k-odd"});
  checkProc(d, {{42, "bad.pdf.exe", "/d/Downloads/bad.pdf.exe"}, "k-bad"});
  checkProc(d, {{43, "x", "/d/unreadable"}, "k-x"});

  EXPECT_EQ(w.cache.lookup("k-ok"), "clean");
  EXPECT_EQ(w.cache.lookup("k-odd"), "suspicious");
  const auto bad = w.cache.lookup("k-bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(w.cache.lookup("k-x"), std::nullopt);  // a failed scan is tried again next start
  // History gets only the non-clean results, in call order.
  EXPECT_EQ(w.history, (std::vector<std::string>{"process:/d/Downloads/odd.exe",
                                                 "process:/d/Downloads/bad.pdf.exe"}));
  const auto evs = w.events.snapshot();
  // The snapshot lists the newest event first, so evs[0] is PID 42.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Kind, "process");
  EXPECT_EQ(evs[1].PID, 41);
  EXPECT_EQ(evs[1].Sev, "high");
  EXPECT_EQ(evs[1].En, "A suspicious program is running: odd.exe (from /d/Downloads)");
  EXPECT_EQ(evs[1].He, "תוכנה חשודה רצה עכשיו: odd.exe (מ-/d/Downloads)");
  EXPECT_EQ(evs[0].PID, 42);
  // A dangerous verdict raises the event to critical; otherwise it stays high.
  EXPECT_EQ(evs[0].Sev, *bad == "dangerous" ? "critical" : "high");
  EXPECT_EQ(evs[0].Path, "/d/Downloads/bad.pdf.exe");
}

TEST(CheckProc, CleanVersionScannedOnceSuspiciousEachTime) {
  CheckWorld w;
  w.findings["/d/odd.exe"] = {high("a")};
  const auto d = w.deps();
  for (int pid = 1; pid <= 3; ++pid) {
    checkProc(d, {{pid, "ok", "/d/ok"}, "k-ok"});  // queued before the first was done
    checkProc(d, {{100 + pid, "odd", "/d/odd.exe"}, "k-odd"});
  }
  // After the first clean result is cached, k-ok is not scanned again. k-odd, being suspicious, is
  // scanned on every start.
  EXPECT_EQ(w.scans["/d/ok"], 1);
  EXPECT_EQ(w.scans["/d/odd.exe"], 3);
  EXPECT_EQ(w.events.snapshot().size(), 3u);
  EXPECT_EQ(w.notified.size(), 1u);  // the same path notifies once in ten minutes
}

TEST(ProcessWorkers, AFewCheckWorkersBehindTheQueue) {
  // The pipeline skips every file; only the worker list is examined.
  FilePipeline pipeline([] { return Settings{}; },
                        [](const std::filesystem::path&) { return FilePipeline::Check::skip; });
  VerdictCache cache;
  ProcChecks checks;
  ProcWatcher watcher(cache, checks, [] { return std::vector<Proc>{}; });
  ProtectionParts parts;
  parts.pipeline = &pipeline;
  parts.settings = [] { return Settings{}; };
  parts.procs = &watcher;
  parts.procChecks = &checks;
  int watchers = 0, checkers = 0;
  // Expected: one "process watcher" with a 3000 ms period, and kWorkers workers whose names start
  // with "process check", at most four.
  for (const auto& wk : protectionWorkers(parts)) {
    if (wk.name == "process watcher") {
      ++watchers;
      EXPECT_EQ(wk.period, std::chrono::milliseconds(3000));
    }
    if (wk.name.starts_with("process check")) ++checkers;
  }
  EXPECT_EQ(watchers, 1);
  EXPECT_EQ(checkers, ProcChecks::kWorkers);
  EXPECT_LE(ProcChecks::kWorkers, 4);
}

TEST(ProcChecks, CloseWakesWaitingWorkers) {
  ProcChecks q;
  // take(true) blocks until close() wakes it with an empty result. An offer after close is
  // refused.
  std::thread t([&q] { EXPECT_FALSE(q.take(true)); });
  q.close();
  t.join();
  EXPECT_FALSE(q.offer({}));
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

TEST(ProcWatcher, ExcludedImagesAreNotChecked) {
  WatchWorld w;
  Exclusions ex;
  ex.Folders = {"/risky/tools"};
  ex.Files = {"/risky/one"};
  // Exclusions passed to pass() drop images under an excluded folder and exact excluded files.
  w.watcher.pass(true, ex);
  w.table.procs = {proc(1, "/risky/tools/a"), proc(2, "/risky/one"), proc(3, "/risky/two")};
  EXPECT_EQ(w.watcher.pass(true, ex), 1u);
  EXPECT_EQ(w.taken(), std::vector<int>{3});
}

}  // namespace
}  // namespace kes
