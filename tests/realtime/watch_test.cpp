#include "realtime/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  };
  for (const auto& c : cases) EXPECT_EQ(worthWatching(c.path), c.want) << c.path;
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
  EXPECT_EQ(startupDirs(), (std::vector<fs::path>{all}));
}

// A pipeline on a hand-driven clock, protection on unless a test turns it off.
struct Harness {
  TempDir t;
  TimePoint now = TimePoint{} + 1000h;
  Settings conf;
  std::vector<fs::path> asked;  // candidate tests made
  FilePipeline p{[this] { return conf; },
                 [this](const fs::path& f) {
                   asked.push_back(f);
                   return f.extension() != ".txt" || f.filename() == "yes.txt";
                 },
                 [this] { return now; }};
  fs::path file(const std::string& name, const std::string& body = "MZ") {
    fs::path f = t / "Downloads" / name;
    writeText(f, body);
    return f;
  }
  std::vector<std::string> passAfter(std::chrono::milliseconds d) {
    now += d;
    return p.processPass();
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

  // The same version noticed again is dropped without a scan.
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
  EXPECT_EQ(h.p.doneCount(), FilePipeline::kDoneMax);  // at the bound, kept
  fs::path g = h.file("b.exe");
  h.p.queueFile(g);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 1u);
  EXPECT_EQ(h.p.doneCount(), 0u);  // one past it: emptied
  // So an old version may be considered again.
  h.p.queueFile(f);
  h.passAfter(1500ms);
  EXPECT_EQ(h.passAfter(3000ms).size(), 1u);
}

TEST(FilePipeline, AtMostThreeScansAtOnce) {
  Harness h;
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::atomic<bool> release{false};
  h.p.startScans({"a", "b", "c", "d", "e"}, [&](const std::string&) {
    int n = ++running;
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    while (!release) std::this_thread::sleep_for(1ms);
    --running;
    ++finished;
  });
  for (int i = 0; i < 200 && running < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running, 3);
  release = true;
  for (int i = 0; i < 400 && finished < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(peak, 3);
  // A task that throws still gives its slot back.
  std::atomic<int> after{0};
  h.p.startScans({"x", "y", "z", "w"}, [&](const std::string&) {
    ++after;
    throw std::runtime_error("boom");
  });
  for (int i = 0; i < 400 && after < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(after, 4);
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
}

}  // namespace
}  // namespace kes
