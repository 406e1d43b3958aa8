#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::writeText;

// Runs a TreeWatch on its own thread and collects the reported paths.
class Watched {
 public:
  explicit Watched(const fs::path& root, std::function<bool(const fs::path&)> enter = nullptr,
                   std::chrono::milliseconds retryUnarmed = 60000ms)
      : watch_(root, {[this](const fs::path& p) {
                        std::lock_guard lk(mu_);
                        seen_.insert(p);
                        cv_.notify_all();
                      },
                      std::move(enter), retryUnarmed}) {
    thread_ = std::thread([this] {
      std::string e = watch_.run();
      std::lock_guard lk(mu_);
      result_ = e;
      done_ = true;
      cv_.notify_all();
    });
    // Arming walks the tree: on a busy machine that can take a while. A
    // watch that ends (a bad root) is not waited for.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!watch_.armed() && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu_);
        if (done_) return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  ~Watched() {
    watch_.stop();
    thread_.join();
  }
  bool waitFor(const fs::path& p, std::chrono::milliseconds ms = 3000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, ms, [&] { return seen_.contains(p); });
  }
  bool seen(const fs::path& p) {
    std::lock_guard lk(mu_);
    return seen_.contains(p);
  }
  std::optional<std::string> waitEnd(std::chrono::milliseconds ms = 3000ms) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, ms, [&] { return done_; })) return std::nullopt;
    return result_;
  }
  // Whether anything at or below `dir` was reported.
  bool seenBelow(const fs::path& dir) {
    std::lock_guard lk(mu_);
    const std::string prefix = dir.string() + "/";
    for (const auto& p : seen_)
      if (p.string().starts_with(prefix)) return true;
    return false;
  }
  TreeWatch& watch() { return watch_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<fs::path> seen_;
  bool done_ = false;
  std::string result_;
  TreeWatch watch_;
  std::thread thread_;
};

TEST(TreeWatch, ReportsAddedChangedAndRenamedFilesBelowTheRoot) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  writeText(t / "a" / "old.txt", "x");
  writeText(t / "a" / "b" / "grow.txt", "x");
  Watched w(t.path());
  ASSERT_TRUE(w.watch().armed());
  EXPECT_EQ(w.watch().watchedDirs(), 3u);
  EXPECT_FALSE(w.seen(t / "a" / "old.txt")) << "files already there are not reported";

  writeText(t / "a" / "new.exe", "MZ");
  EXPECT_TRUE(w.waitFor(t / "a" / "new.exe"));
  { std::ofstream(t / "a" / "b" / "grow.txt", std::ios::app) << "more"; }
  EXPECT_TRUE(w.waitFor(t / "a" / "b" / "grow.txt"));
  writeText(t / "tmp.crdownload", "x");
  fs::rename(t / "tmp.crdownload", t / "a" / "done.exe");
  EXPECT_TRUE(w.waitFor(t / "a" / "done.exe"));
  fs::remove(t / "a" / "old.txt");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(w.seen(t / "a" / "old.txt")) << "a removal is not a new file";
}

// A file made and written gives one report, not one per change; the same
// file written again after another file's change is reported again.
TEST(TreeWatch, AFilesChangesSideBySideAreReportedOnce) {
  TempDir t;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fs::path> seen;
  bool hold = true, gated = false;
  // The first report holds the watch until the changes below are all made,
  // so that they wait for it side by side, in the order they were made.
  TreeWatch watch(t.path(), {[&](const fs::path& p) {
                               std::unique_lock lk(mu);
                               if (p.filename() == "gate") gated = true;
                               else seen.push_back(p);
                               cv.notify_all();
                               cv.wait(lk, [&] { return !hold; });
                             },
                             nullptr});
  std::thread runner([&] { (void)watch.run(); });
  const auto release = [&] {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  };
  for (int i = 0; i < 15000 && !watch.armed(); ++i) std::this_thread::sleep_for(2ms);
  bool held = false;
  if (watch.armed()) {
    writeText(t / "gate", "x");
    std::unique_lock lk(mu);
    held = cv.wait_for(lk, 30s, [&] { return gated; });
  }
  if (held) {
    {
      std::ofstream a(t / "a.exe");  // made
      a << "MZ" << std::flush;       // written
      a << "more" << std::flush;     // written again
    }
    writeText(t / "b.exe", "MZ");
    { std::ofstream(t / "a.exe", std::ios::app) << "tail"; }
  }
  release();
  {
    std::unique_lock lk(mu);
    (void)cv.wait_for(lk, 30s, [&] { return !held || seen.size() >= 3; });
  }
  watch.stop();
  runner.join();
  ASSERT_TRUE(held) << "the watch did not arm or report the first file";
  EXPECT_EQ(seen, (std::vector<fs::path>{t / "a.exe", t / "b.exe", t / "a.exe"}));
}

TEST(TreeWatch, ArmsNewFoldersAndReportsWhatWasWrittenBeforeTheirWatch) {
  TempDir t;
  Watched w(t.path());
  // Created and filled in one go: the deepest file is written before any
  // watch on its folder can exist.
  fs::create_directories(t / "n" / "m" / "k");
  writeText(t / "n" / "m" / "k" / "early.bat", "x");
  EXPECT_TRUE(w.waitFor(t / "n" / "m" / "k" / "early.bat"));
  writeText(t / "n" / "m" / "k" / "later.bat", "x");
  EXPECT_TRUE(w.waitFor(t / "n" / "m" / "k" / "later.bat"));
  EXPECT_EQ(w.watch().watchedDirs(), 4u);

  // A folder renamed inside the tree keeps reporting under its new name.
  fs::rename(t / "n", t / "renamed");
  std::this_thread::sleep_for(200ms);
  writeText(t / "renamed" / "m" / "moved.bat", "x");
  EXPECT_TRUE(w.waitFor(t / "renamed" / "m" / "moved.bat"));
}

TEST(TreeWatch, NeverArmsARefusedFolder) {
  TempDir t;
  fs::create_directories(t / "skip" / "inner");
  fs::create_directories(t / "keep");
  Watched w(t.path(), [](const fs::path& p) { return p.filename() != "skip"; });
  EXPECT_EQ(w.watch().watchedDirs(), 2u);  // the root and keep
  writeText(t / "skip" / "inner" / "x.exe", "x");
  writeText(t / "skip" / "y.exe", "x");
  fs::create_directories(t / "keep" / "skip");
  writeText(t / "keep" / "skip" / "z.exe", "x");
  writeText(t / "keep" / "w.exe", "x");
  EXPECT_TRUE(w.waitFor(t / "keep" / "w.exe"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(w.seen(t / "skip" / "inner" / "x.exe"));
  EXPECT_FALSE(w.seen(t / "skip" / "y.exe"));
  EXPECT_FALSE(w.seen(t / "keep" / "skip" / "z.exe"));
  EXPECT_EQ(w.watch().watchedDirs(), 2u);
}

TEST(TreeWatch, EndsWithAnErrorWhenTheRootGoesAndQuietlyWhenStopped) {
  TempDir t;
  fs::create_directories(t / "root");
  {
    Watched w(t / "root");
    fs::remove_all(t / "root");
    auto end = w.waitEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->empty());
  }
  {
    TreeWatch missing(t / "nothing", {});
    EXPECT_FALSE(missing.run().empty());
  }
  fs::create_directories(t / "root");
  Watched w(t / "root");
  w.watch().stop();
  auto end = w.waitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, "");
}

TEST(TreeWatch, AFolderMovedInHasItsFilesReportedARenameInsideBringsNothingNew) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "inside");
  writeText(root / "inside" / "old.bat", "x");
  fs::create_directories(root / "excluded" / "kit");
  writeText(root / "excluded" / "kit" / "tool.bat", "x");
  fs::create_directories(t / "outside" / "pack" / "deep");
  writeText(t / "outside" / "pack" / "run.bat", "x");
  writeText(t / "outside" / "pack" / "deep" / "more.bat", "x");
  Watched w(root, [](const fs::path& p) { return p.filename() != "excluded"; });
  ASSERT_TRUE(w.watch().armed());

  // From outside the watched tree, and out of a place it never enters.
  fs::rename(t / "outside" / "pack", root / "pack");
  EXPECT_TRUE(w.waitFor(root / "pack" / "run.bat"));
  EXPECT_TRUE(w.waitFor(root / "pack" / "deep" / "more.bat"));
  fs::rename(root / "excluded" / "kit", root / "kit");
  EXPECT_TRUE(w.waitFor(root / "kit" / "tool.bat"));
  EXPECT_FALSE(w.seenBelow(root / "excluded"));

  // Renamed inside the tree: already watched, nothing reported again. The
  // later file is reported after the rename was handled (one queue).
  fs::rename(root / "inside", root / "moved");
  writeText(root / "moved" / "new.bat", "x");
  EXPECT_TRUE(w.waitFor(root / "moved" / "new.bat"));
  EXPECT_FALSE(w.seen(root / "moved" / "old.bat"));
  EXPECT_EQ(w.watch().watchedDirs(), 5u);  // root, moved, pack, pack/deep, kit
}

TEST(TreeWatch, ARootThatIsALinkIsFollowedAndReportsUnderTheRealPath) {
  TempDir t;
  fs::create_directories(t / "real" / "sub");
  fs::create_directory_symlink(t / "real", t / "home");
  Watched w(t / "home");
  ASSERT_TRUE(w.watch().armed());
  EXPECT_EQ(w.watch().watchedDirs(), 2u);
  writeText(t / "home" / "sub" / "x.exe", "MZ");
  EXPECT_TRUE(w.waitFor(t / "real" / "sub" / "x.exe"));
}

TEST(TreeWatch, DeepChainsReportFullPathsAndFollowARenameHalfWay) {
  TempDir t;
  fs::path deep = t.path();
  for (int i = 0; i < 300; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  Watched w(t.path());
  ASSERT_TRUE(w.watch().armed());
  EXPECT_EQ(w.watch().watchedDirs(), 301u);
  writeText(deep / "a.bat", "x");
  EXPECT_TRUE(w.waitFor(deep / "a.bat"));

  // Renaming a folder near the top changes every path below it.
  fs::rename(t / "d0" / "d1", t / "d0" / "x1");
  fs::path moved = t / "d0" / "x1";
  for (int i = 2; i < 300; ++i) moved /= "d" + std::to_string(i);
  writeText(moved / "b.bat", "x");
  EXPECT_TRUE(w.waitFor(moved / "b.bat"));
}

// The watch limit can only be lowered safely in a user namespace of the
// test's own (the test command starts this group under `unshare -U -r`);
// elsewhere the limit is the whole machine's and the test is skipped.
bool inOwnUserNamespace() {
  std::ifstream in("/proc/self/uid_map");
  std::string first, second, count;
  in >> first >> second >> count;
  return in && count != "4294967295";
}

TEST(TreeWatchLimit, FoldersLeftOutAtTheLimitAreArmedOnceThereIsRoom) {
  if (!inOwnUserNamespace()) GTEST_SKIP() << "needs a user namespace of its own";
  const fs::path knob = "/proc/sys/user/max_inotify_watches";
  std::string old;
  ASSERT_TRUE(std::getline(std::ifstream(knob) >> std::ws, old));
  auto setLimit = [&](const std::string& v) {
    std::ofstream out(knob);
    out << v << "\n";
    out.close();
    return static_cast<bool>(out);
  };
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] { setLimit(old); }};

  TempDir t;
  for (int i = 0; i < 10; ++i) fs::create_directories(t / ("a" + std::to_string(i)) / "sub");
  ASSERT_TRUE(setLimit("5"));
  Watched w(t.path(), nullptr, 50ms);
  ASSERT_TRUE(w.watch().armed());
  EXPECT_EQ(w.watch().watchedDirs(), 5u);
  EXPECT_TRUE(w.watch().limitReached());

  ASSERT_TRUE(setLimit("1000"));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (w.watch().watchedDirs() < 21u) {
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "only " << w.watch().watchedDirs() << " folders armed after the limit was raised";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(w.watch().limitReached());
  writeText(t / "a9" / "sub" / "late.bat", "x");
  EXPECT_TRUE(w.waitFor(t / "a9" / "sub" / "late.bat"));
}

}  // namespace
}  // namespace kes::platform
