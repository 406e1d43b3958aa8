#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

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
  explicit Watched(const fs::path& root, std::function<bool(const fs::path&)> enter = nullptr)
      : watch_(root, {[this](const fs::path& p) {
                        std::lock_guard lk(mu_);
                        seen_.insert(p);
                        cv_.notify_all();
                      },
                      std::move(enter)}) {
    thread_ = std::thread([this] {
      std::string e = watch_.run();
      std::lock_guard lk(mu_);
      result_ = e;
      done_ = true;
      cv_.notify_all();
    });
    for (int i = 0; i < 500 && !watch_.armed(); ++i) std::this_thread::sleep_for(2ms);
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

}  // namespace
}  // namespace kes::platform
