#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "engine/scan.h"
#include "engine/scanrun.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

std::vector<std::string> rel(const TempDir& t, const std::vector<std::string>& abs) {
  std::vector<std::string> out;
  for (const auto& a : abs) out.push_back(fs::path(a).lexically_relative(t.path()).string());
  return out;
}

TEST(Collect, DepthFirstLexicalWithSkipsAndRootFiles) {
  TempDir t;
  for (const char* f : {"r/b.exe", "r/a/z.dll", "r/a/y/x.bat", "r/c.exe", "r/.git/hook.exe",
                        "r/Node_Modules/m.exe", "r/Windows/w.exe", "r/notes.txt", "solo.txt"})
    writeText(t / f, "x");
  writeText(t / "r/mz.bin", "MZ" + std::string(62, '\0'));      // 64 bytes, MZ: scanned
  writeText(t / "r/mz63.bin", "MZ" + std::string(61, '\0'));    // 63 bytes: not
  writeText(t / "r/short.bat", std::string(63, 'x'));           // 63 bytes, executable extension
  writeText(t / "r/nomz.bin", std::string(100, 'x'));
  auto got = collect({(t / "r").string(), (t / "solo.txt").string()}, 100, defaultSkip());
  EXPECT_EQ(rel(t, got), (std::vector<std::string>{"r/a/y/x.bat", "r/a/z.dll", "r/b.exe", "r/c.exe",
                                                   "r/mz.bin", "r/short.bat", "solo.txt"}));
  // The full-scan set skips the same folders here; the default set enters others.
  writeText(t / "r/MSOCache/o.exe", "x");
  EXPECT_EQ(collect({(t / "r").string()}, 100, fullScanSkip()).size(), 6u);
  EXPECT_EQ(collect({(t / "r").string()}, 100, defaultSkip()).size(), 7u);
}

TEST(Collect, SkippedNameAsRootIsWalkedButNotItsGitFolder) {
  TempDir t;
  writeText(t / "node_modules/pkg/a.exe", "x");
  writeText(t / "node_modules/.git/b.exe", "x");
  writeText(t / "node_modules/pkg/node_modules/c.exe", "x");
  EXPECT_EQ(rel(t, collect({(t / "node_modules").string()}, 10, defaultSkip())),
            std::vector<std::string>{"node_modules/pkg/a.exe"});
}

TEST(Collect, LimitCountsOverAllRoots) {
  TempDir t;
  for (int i = 0; i < 5; ++i) writeText(t / ("one/" + std::to_string(i) + ".exe"), "x");
  writeText(t / "two/z.exe", "x");
  writeText(t / "file.txt", "x");
  auto got = collect({(t / "one").string(), (t / "two").string(), (t / "file.txt").string()}, 3,
                     defaultSkip());
  EXPECT_EQ(rel(t, got), (std::vector<std::string>{"one/0.exe", "one/1.exe", "one/2.exe"}));
  // Duplicated roots are walked twice.
  EXPECT_EQ(collect({(t / "two").string(), (t / "two").string()}, 10, defaultSkip()).size(), 2u);
  EXPECT_TRUE(collect({(t / "absent").string()}, 10, defaultSkip()).empty());
}

TEST(QuickRoots, FollowTheEnvironment) {
  test::ScopedEnv a("USERPROFILE", "/p"), b("TEMP", "/t"), c("APPDATA", "/r"), d("ProgramData", "/d");
  EXPECT_EQ(quickRoots(), (std::vector<std::string>{
                              "/p/Downloads", "/p/Desktop", "/t",
                              "/r/Microsoft/Windows/Start Menu/Programs/Startup",
                              "/d/Microsoft/Windows/Start Menu/Programs/StartUp"}));
  EXPECT_EQ(fullScanRoots(), std::vector<std::string>{"/p"});  // no drive letters here
}

FileResult fake(const std::string& path, const std::string& verdict, int score) {
  FileResult r;
  r.Path = path;
  r.SHA256 = std::string(64, path.back());
  r.Verdict = verdict;
  r.Score = score;
  return r;
}

struct RunFixture : ::testing::Test {
  TempDir t;
  History history{t / "h.json"};
  Settings conf;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> defenderAsked;
  std::map<std::string, FileResult> verdicts;
  ScanRuns runs{[this] {
    ScanDeps d;
    d.conf = [this] { return conf; };
    d.history = &history;
    d.notify = [this](const std::string& a, const std::string& b) { notes.emplace_back(a, b); };
    d.scan = [this](const std::string& p, const std::atomic<bool>&) -> std::expected<std::optional<FileResult>, Error> {
      if (p.ends_with("broken.exe")) return std::unexpected("open " + p + ": denied");
      auto it = verdicts.find(fs::path(p).filename().string());
      if (it == verdicts.end()) return std::optional<FileResult>(fake(p, "clean", 0));
      FileResult r = it->second;
      r.Path = p;
      return std::optional<FileResult>(r);
    };
    d.defender = [this](FileResult& r) { defenderAsked.push_back(r.Path); };
    d.spawn = [](std::function<void()> f) { f(); };
    return d;
  }()};

  void files() {
    for (const char* f : {"a.exe", "b.exe", "c.exe", "broken.exe", "d.exe"}) writeText(t / "dir" / f, "x");
    verdicts["a.exe"] = fake("", "suspicious", 20);
    verdicts["b.exe"] = fake("", "dangerous", 100);
    verdicts["c.exe"] = fake("", "suspicious", 40);
  }
};

TEST_F(RunFixture, KeepsSortsRecordsAndNotifies) {
  files();
  conf.Cloud = false;
  runs.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "folder"});
  ScanState s = runs.snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.scanned, 5);
  EXPECT_EQ(s.errors, 1);
  EXPECT_EQ(s.cloud, "off");
  ASSERT_EQ(s.results.size(), 3u);
  EXPECT_EQ(s.results[0]->Score, 100);
  EXPECT_EQ(s.results[1]->Score, 40);
  EXPECT_EQ(s.results[2]->Score, 20);
  auto h = history.snapshot();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].Score, 100);  // added in sorted order, so the highest is the oldest
  EXPECT_EQ(h[0].Source, "folder");
  EXPECT_EQ(defenderAsked.size(), 3u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Kestrane Scanner");
  EXPECT_EQ(notes[0].second, "הסריקה הסתיימה: 3 ממצאים לבדיקה");

  // Keep-only-dangerous, no Defender step, the same record for the status answer.
  conf.Defender = false;
  defenderAsked.clear();
  runs.runScan({{(t / "dir").string()}, 100, fullScanSkip(), true, "full"});
  EXPECT_EQ(runs.snapshot().results.size(), 1u);
  EXPECT_TRUE(defenderAsked.empty());
  EXPECT_EQ(history.snapshot().size(), 4u);
  EXPECT_EQ(notes.back().second, "הסריקה הסתיימה: 1 ממצאים לבדיקה");
  Json j = runs.stateJson();
  EXPECT_EQ(j["phase"], "done");
  EXPECT_EQ(j["results"].size(), 1u);

  // Nothing kept: the plain message and null results.
  runs.runScan({{(t / "none").string()}, 100, std::nullopt, false, "quick"});
  EXPECT_EQ(notes.back().second, "הסריקה הסתיימה: לא נמצא כלום חשוד");
  EXPECT_TRUE(runs.stateJson()["results"].is_null());
}

// The Defender step reads the settings when it comes, not at the run's start.
TEST_F(RunFixture, DefenderStepReadsTheSettingsAgain) {
  files();
  conf.Cloud = false;
  for (bool later : {true, false}) {
    int reads = 0;
    ScanDeps d;
    d.conf = [&] {
      Settings s = conf;
      s.Defender = reads++ == 0 ? !later : later;
      return s;
    };
    d.scan = [](const std::string& p, const std::atomic<bool>&) -> std::expected<std::optional<FileResult>, Error> {
      return std::optional<FileResult>(fake(p, "dangerous", 100));
    };
    std::vector<std::string> asked;
    d.defender = [&](FileResult& r) { asked.push_back(r.Path); };
    ScanRuns r(d);
    r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "x"});
    EXPECT_EQ(asked.size(), later ? 5u : 0u) << later;
  }
}

TEST_F(RunFixture, InResultsAndIsolation) {
  files();
  conf.Cloud = false;
  ScanDeps d;
  d.conf = [this] { return conf; };
  d.scan = [](const std::string& p, const std::atomic<bool>&) -> std::expected<std::optional<FileResult>, Error> {
    return std::optional<FileResult>(fake(p, "dangerous", 100));
  };
  ScanRuns r(d);
  const std::string a = (t / "dir" / "a.exe").string();
  EXPECT_FALSE(r.inResults(a));
  r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "x"});
  EXPECT_TRUE(r.inResults(a));
  EXPECT_FALSE(r.inResults(a + " "));
  EXPECT_FALSE(r.inResults("/elsewhere"));
  r.markIsolated(a);
  for (const auto& res : r.snapshot().results) EXPECT_EQ(res->Isolated, res->Path == a);
}

// The status answer's form of the record: the results' text, written again
// at the first answer after a change, is the list the whole record holds.
TEST_F(RunFixture, AnswerTextFollowsTheResults) {
  ScanDeps d;
  d.conf = [] {
    Settings s;
    s.Cloud = false;
    return s;
  };
  d.scan = [](const std::string& p, const std::atomic<bool>&) -> std::expected<std::optional<FileResult>, Error> {
    return std::optional<FileResult>(fake(p, "dangerous", 100));
  };
  ScanRuns r(d);
  auto agrees = [&](const char* when) {
    const ScanAnswer a = r.answer();
    Json whole = r.stateJson();
    const auto list = parseJson(*a.results);
    ASSERT_TRUE(list) << when << ": " << *a.results;
    EXPECT_EQ(*list, whole["results"]) << when;
    whole["results"] = nullptr;
    EXPECT_EQ(a.fields, whole) << when;
    EXPECT_EQ(dumpJson(a.fields), dumpJson(whole)) << when;  // the same keys in the same order
  };
  agrees("before any run");
  EXPECT_EQ(*r.answer().results, "null");
  for (const char* f : {"a.exe", "b.exe", "c \"q\".exe", "d\xff.exe"}) writeText(t / "dir" / f, "MZ");
  r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "x"});
  ASSERT_EQ(r.snapshot().results.size(), 4u);
  agrees("after the run");
  const auto before = r.answer().results;
  for (const char* f : {"a.exe", "d\xff.exe", "a.exe"}) {
    r.markIsolated((t / "dir" / f).string());
    agrees(f);
  }
  // Marked one after the other between two answers: the next has both.
  r.markIsolated((t / "dir" / "c \"q\".exe").string());
  r.markIsolated((t / "dir" / "b.exe").string());
  agrees("two marked between answers");
  r.markIsolated("/elsewhere");
  agrees("nothing marked");
  EXPECT_EQ(before->find("\"isolated\":true"), std::string::npos);  // an answer's text never changes
  r.runScan({{(t / "none").string()}, 100, std::nullopt, false, "x"});
  agrees("after a run that kept nothing");
  EXPECT_EQ(*r.answer().results, "null");
}

TEST_F(RunFixture, PathScanNeedsAnExistingPath) {
  files();
  conf.Cloud = false;
  EXPECT_FALSE(runs.startPathScan((t / "missing").string()));
  EXPECT_TRUE(runs.startPathScan((t / "dir" / "b.exe").string()));
  EXPECT_EQ(history.snapshot().at(0).Source, "file");
  EXPECT_TRUE(runs.startPathScan((t / "dir").string()));
  EXPECT_EQ(history.snapshot().at(0).Source, "folder");
}

// A walk passes links by; a link named on purpose is scanned where its
// target really lies and reported under that path.
TEST_F(RunFixture, LinksAreNotWalkedButANamedOneIsResolved) {
  files();
  conf.Cloud = false;
  writeText(t / "elsewhere" / "real.exe", "x");
  verdicts["real.exe"] = fake("", "dangerous", 100);
  fs::create_symlink(t / "elsewhere" / "real.exe", t / "dir" / "link.exe");
  fs::create_directory_symlink(t / "elsewhere", t / "dir" / "linkdir");
  EXPECT_EQ(rel(t, collect({(t / "dir").string()}, 100, defaultSkip())),
            (std::vector<std::string>{"dir/a.exe", "dir/b.exe", "dir/broken.exe", "dir/c.exe", "dir/d.exe"}));

  const std::string real = fs::canonical(t / "elsewhere" / "real.exe").string();
  ASSERT_TRUE(runs.startPathScan((t / "dir" / "link.exe").string()));
  ASSERT_EQ(runs.snapshot().results.size(), 1u);
  EXPECT_EQ(runs.snapshot().results[0]->Path, real);
  ASSERT_TRUE(runs.startPathScan((t / "dir" / "linkdir").string()));
  ASSERT_EQ(runs.snapshot().results.size(), 1u);
  EXPECT_EQ(runs.snapshot().results[0]->Path, real);
  EXPECT_EQ(history.snapshot().at(0).Source, "folder");
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

// Stop: the file being read when the stop came counts for nothing, the
// results before it are kept and recorded, the record says the run was
// stopped, and the next run starts as usual.
TEST_F(RunFixture, StopKeepsWhatWasFoundAndTheNextRunStarts) {
  conf.Cloud = false;
  for (const char* f : {"a.bat", "b.bat", "c.bat", "d.bat"}) writeText(t / "dir" / f, "x");
  std::atomic<bool> inB{false};
  ScanDeps d;
  d.conf = [this] { return conf; };
  d.history = &history;
  d.scan = [&](const std::string& p, const std::atomic<bool>& stop)
      -> std::expected<std::optional<FileResult>, Error> {
    if (p.ends_with("b.bat")) {
      inB = true;
      // A long read: gives up only when told to.
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::unexpected(std::string(kCanceled));
    }
    return std::optional<FileResult>(fake(p, "dangerous", 100));
  };
  ScanRuns r(d);
  EXPECT_FALSE(r.stop());  // nothing to stop
  std::thread run([&] { r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "folder", true}); });
  // In the scan phase: the walk has listed all four.
  while (!inB || r.snapshot().phase != "scan") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(r.stop());
  EXPECT_FALSE(r.snapshot().running);  // stop() waits for the end
  run.join();
  ScanState s = r.snapshot();
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.scanned, 1);
  EXPECT_EQ(s.errors, 0);
  EXPECT_EQ(s.total, 4);
  ASSERT_EQ(s.results.size(), 1u);
  EXPECT_TRUE(s.results[0]->Path.ends_with("a.bat"));
  ASSERT_EQ(history.snapshot().size(), 1u);
  EXPECT_EQ(r.stateJson()["stopped"], true);

  // The next run is whole: the stop was for the last one.
  fs::remove(t / "dir" / "b.bat");
  r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "folder", true});
  s = r.snapshot();
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(s.scanned, 3);
  EXPECT_EQ(s.results.size(), 3u);
}

// The scans go on while the walk does: a walk held at its third file
// until the first two are scanned still gets them, in list order; a stop
// while it is held ends the run with what was scanned by then.
TEST_F(RunFixture, ScansBeginWhileTheWalkGoesOn) {
  conf.Cloud = false;
  for (const char* f : {"a.bat", "b.bat", "c.bat", "d.bat"}) writeText(t / "dir" / f, "x");
  for (const bool stopMidWalk : {false, true}) {
    SCOPED_TRACE(stopMidWalk ? "stopped mid-walk" : "whole");
    std::atomic<int> scans{0};
    std::atomic<const std::atomic<bool>*> stopFlag{nullptr};
    std::atomic<bool> heldOk{false};
    std::vector<std::string> phases;  // as each scan saw it
    ScanRuns* self = nullptr;
    ScanDeps d;
    d.conf = [this] { return conf; };
    d.history = &history;
    d.exclusions = [&](const ScanPlan&) {
      return [&](const std::string& p) {
        if (!p.ends_with("c.bat")) return false;
        // Bounded: a run that scans only after its walk fails here instead of hanging.
        for (int i = 0; i < 10000 && (scans < 2 || (stopMidWalk && !(stopFlag && stopFlag.load()->load()))); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        heldOk = scans == 2;
        return false;
      };
    };
    d.scan = [&](const std::string& p, const std::atomic<bool>& stop)
        -> std::expected<std::optional<FileResult>, Error> {
      stopFlag = &stop;
      phases.push_back(self->stateJson()["phase"]);
      ++scans;
      return std::optional<FileResult>(fake(p, "dangerous", 100));
    };
    ScanRuns r(d);
    self = &r;
    if (!stopMidWalk) {
      r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "folder", true});
    } else {
      std::thread run([&] { r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "folder", true}); });
      while (scans < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(r.stop());
      run.join();
    }
    EXPECT_TRUE(heldOk);
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[0], "collect");
    EXPECT_EQ(phases[1], "collect");
    ScanState s = r.snapshot();
    EXPECT_EQ(s.phase, "done");
    EXPECT_EQ(s.stopped, stopMidWalk);
    std::vector<std::string> got;
    for (const auto& res : s.results) got.push_back(fs::path(res->Path).filename().string());
    if (stopMidWalk) {
      EXPECT_EQ(s.total, 0);
      EXPECT_EQ(s.scanned, 2);
      EXPECT_EQ(got, (std::vector<std::string>{"a.bat", "b.bat"}));
    } else {
      EXPECT_EQ(s.total, 4);
      EXPECT_EQ(s.scanned, 4);
      EXPECT_EQ(got, (std::vector<std::string>{"a.bat", "b.bat", "c.bat", "d.bat"}));
    }
  }
}

// The process's open descriptors.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The walking thread opens the files next in line for the scan, never more
// than 64 at once however far the scan falls behind; each scan is handed
// the file at its path, in list order; whether the run ends or is stopped
// with files open and waiting, none is left open.
TEST_F(RunFixture, FilesOpenedAheadAreBoundedAndAllClosed) {
  conf.Cloud = false;
  constexpr int kFiles = 150;
  std::vector<std::string> listed;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.bat", i);
    writeText(t / "dir" / name, "echo " + std::to_string(i));
    listed.push_back((t / "dir" / name).string());
  }
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "whole");
    const std::size_t base = openDescriptors();
    std::size_t held = 0;  // open while the first scan waits
    std::atomic<bool> full{false};
    std::vector<std::string> order;
    int wrong = 0;
    ScanRuns* self = nullptr;
    ScanDeps d;
    d.conf = [this] { return conf; };
    d.history = &history;
    d.scanOpen = [&](const std::string& p, platform::InputFile& f, const std::atomic<bool>& stop)
        -> std::expected<std::optional<FileResult>, Error> {
      if (f.identity() != platform::fileIdentity(p) || f.readAll(100).value_or("") != test::readText(p)) ++wrong;
      if (order.empty()) {
        // Held until the walk is over and its thread has had time to open
        // all it may (bounded: a run that opens nothing ahead fails here).
        for (int i = 0; i < 5000 && (self->snapshot().phase != "scan" || openDescriptors() < base + 65); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = openDescriptors() - base;
        full = true;
        if (stopped) {
          while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return std::unexpected(std::string(kCanceled));
        }
      }
      order.push_back(p);
      return std::optional<FileResult>(fake(p, "clean", 0));
    };
    ScanRuns r(d);
    self = &r;
    const ScanPlan plan{{(t / "dir").string()}, 1000, std::nullopt, false, "folder", true};
    if (!stopped) {
      r.runScan(plan);
    } else {
      std::thread run([&] { r.runScan(plan); });
      while (!full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(r.stop());
      run.join();
    }
    EXPECT_EQ(held, 65u);  // the one being scanned and 64 waiting
    EXPECT_EQ(openDescriptors(), base);
    EXPECT_EQ(wrong, 0);
    const ScanState s = r.snapshot();
    EXPECT_EQ(s.stopped, stopped);
    EXPECT_EQ(s.errors, 0);
    EXPECT_EQ(s.scanned, stopped ? 0 : kFiles);
    EXPECT_EQ(order, stopped ? std::vector<std::string>{} : listed);
  }
}

// Progress: the walk's count, the total once it ends, and the time left at
// the rate kept so far, on a clock the test moves by one second per file.
TEST_F(RunFixture, ProgressAndTimeLeft) {
  conf.Cloud = false;
  for (int i = 0; i < 5; ++i) writeText(t / "dir" / (std::to_string(i) + ".exe"), "x");
  auto clock = std::chrono::steady_clock::time_point{};
  std::vector<Json> seen;
  ScanRuns* self = nullptr;
  ScanDeps d;
  d.conf = [this] { return conf; };
  d.now = [&] { return clock; };
  d.scan = [&](const std::string& p, const std::atomic<bool>&)
      -> std::expected<std::optional<FileResult>, Error> {
    // Scans may begin while the walk goes on; these wait for its end, so
    // each sees the walk's count and the total.
    for (int i = 0; i < 5000 && self->stateJson()["phase"] == "collect"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen.push_back(self->stateJson());
    clock += std::chrono::seconds(1);
    return std::optional<FileResult>(fake(p, "clean", 0));
  };
  ScanRuns r(d);
  self = &r;
  Json before = r.stateJson();
  EXPECT_EQ(before["total"], 0);
  EXPECT_TRUE(before["eta"].is_null());
  EXPECT_EQ(before["stopped"], false);
  r.runScan({{(t / "dir").string()}, 100, std::nullopt, false, "folder"});
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["found"], 5) << i;
    EXPECT_EQ(seen[i]["total"], 5) << i;
    EXPECT_EQ(seen[i]["scanned"], static_cast<int>(i)) << i;
    // i files took i seconds: 5 - i files take as many more.
    if (i == 0) EXPECT_TRUE(seen[i]["eta"].is_null());
    else EXPECT_EQ(seen[i]["eta"], static_cast<int>(5 - i)) << i;
  }
  Json after = r.stateJson();
  EXPECT_EQ(after["total"], after["scanned"]);
  EXPECT_TRUE(after["eta"].is_null());
  // The keys in the order the status answer carries them.
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "phase", "scanned", "cloud", "errors", "results",
                                            "found", "total", "eta", "stopped"}));

  // The walk reports what it has found as it goes, and stops when told.
  std::vector<std::size_t> counts;
  std::atomic<bool> stop{false};
  CollectOptions opt;
  opt.stop = &stop;
  opt.found = [&](std::size_t n) {
    counts.push_back(n);
    if (n == 3) stop = true;
  };
  EXPECT_EQ(collect({(t / "dir").string()}, 100, defaultSkip(), opt).size(), 3u);
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kes
