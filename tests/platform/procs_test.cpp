// The process operations against real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of sleep started from `image`, reaped at the end.
struct Child {
  // A pid of -1 means there is nothing to kill or reap. ended() sets it after reaping, so the
  // destructor never signals an ID that may since have been reused.
  pid_t pid = -1;
  explicit Child(const fs::path& image) {
    // The child execs the copied image with its file name as argv[0] and "30" as the argument.
    // _exit(127) stops a failed exec from running on inside the test binary.
    pid = ::fork();
    if (pid == 0) {
      ::execl(image.c_str(), image.filename().c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits until the child runs `image` (after exec); fails loudly at 5 s.
  void waitRuns(const std::string& image) const {
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Between fork and exec the child still runs the test binary, so the loop polls until the
    // image path matches.
    while (platform::imagePath(pid) != image) {
      // A failing ASSERT returns only from waitRuns and marks the test failed.
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "child never ran " << image;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Whether it ended, reaping it; waits up to 5 s.
  bool ended() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      // With WNOHANG, waitpid returns 0 while the child runs and returns its pid once it has
      // exited and been reaped.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // kill(pid, 0) also succeeds for an exited but unreaped child, so the waitpid check is what
  // tells running from ended.
  bool running() const { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

struct ProcsTest : ::testing::Test {
  test::TempDir dir;
  // A copy of sleep under a two-extension name, which listProcs must report unchanged.
  fs::path image = dir / "invoice.pdf.exe";
  void SetUp() override { fs::copy_file("/bin/sleep", image); }
};

TEST_F(ProcsTest, ListsNameAndImageAndDropsTheDeletedMark) {
  Child c(image);
  c.waitRuns(image.string());
  auto all = platform::listProcs();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.PID == c.pid; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->Name, "invoice.pdf.exe");
  EXPECT_EQ(it->Path, image.string());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const auto& p) { return p.PID == platform::currentPid(); }));
  // Linux marks the exe link of a deleted image with " (deleted)". imagePath must still return the
  // plain path.
  fs::remove(image);
  EXPECT_EQ(platform::imagePath(c.pid), image.string());
  // PID 0 yields an empty path.
  EXPECT_EQ(platform::imagePath(0), "");
}

TEST_F(ProcsTest, KillAndGuardedKill) {
  Child other(image);
  other.waitRuns(image.string());
  // Another image than the one asked for: nothing is stopped.
  auto refused = platform::killRunningImage(other.pid, "/bin/sleep");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().gone);
  EXPECT_TRUE(other.running());
  ASSERT_TRUE(platform::killRunningImage(other.pid, image.string()));
  EXPECT_TRUE(other.ended());

  Child plain(image);
  plain.waitRuns(image.string());
  ASSERT_TRUE(platform::killProc(plain.pid));
  // The pid is kept because ended() resets plain.pid to -1.
  const int gone = plain.pid;
  EXPECT_TRUE(plain.ended());
  // Once the child is reaped, killProc fails, killRunningImage reports gone and imagePath is
  // empty.
  EXPECT_FALSE(platform::killProc(gone));
  auto afterEnd = platform::killRunningImage(gone, image.string());
  ASSERT_FALSE(afterEnd);
  EXPECT_TRUE(afterEnd.error().gone);
  EXPECT_EQ(platform::imagePath(gone), "");
}

}  // namespace
}  // namespace kes
