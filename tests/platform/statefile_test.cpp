/*
 * Exercises the state-file helpers against a real temporary folder. writeStateFile must recreate
 * missing parent folders with owner-only access and report a failure when a plain file blocks the
 * path. setAside must rename a file beside itself under a time stamp, adding a numeric suffix when
 * that name is taken. When the per-user key file is damaged, reading back fails, and protecting a
 * value sets the old file aside and writes a new key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace fs = std::filesystem;
using test::TempDir;

namespace {
// Sorted so that comparisons do not depend on the order directory iteration returns.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(StateFiles, AWriteMakesARemovedFolderAgainAndReportsAFailure) {
  TempDir d;
  const fs::path f = d / "data" / "deeper" / "settings.json";
  ASSERT_TRUE(platform::writeStateFile(f, "one"));
  fs::remove_all(d / "data");
  ASSERT_TRUE(platform::writeStateFile(f, "two"));
  EXPECT_EQ(test::readText(f), "two");
  // The recreated folder is owner-only (rwx for the owner, nothing for group or others).
  EXPECT_EQ(fs::status(d / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  // A file where the folder should be: the write fails and says so.
  fs::remove_all(d / "data");
  test::writeText(d / "data", "in the way");
  EXPECT_FALSE(platform::writeStateFile(f, "three"));
}

TEST(StateFiles, SetAsideRenamesBesideWithAStampAndNeverOverAnEarlierCopy) {
  TempDir d;
  const auto t = std::chrono::system_clock::now();
  const std::string stamp = platform::setAsideStamp(t);
  // The stamp is eight digits beginning with 20, a dash, then six digits.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(20\d{6}-\d{6})"))) << stamp;
  // The same time point is used each round, so every stamp collides: the second copy gets -2 and
  // the third -3, and earlier copies are never overwritten.
  for (const std::string text : {"first", "second", "third"}) {
    test::writeText(d / "history.json", text);
    ASSERT_TRUE(platform::setAside(d / "history.json", t));
  }
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"history.json.damaged-" + stamp,
                                                       "history.json.damaged-" + stamp + "-2",
                                                       "history.json.damaged-" + stamp + "-3"}));
  EXPECT_EQ(test::readText(d / ("history.json.damaged-" + stamp)), "first");
  EXPECT_EQ(test::readText(d / ("history.json.damaged-" + stamp + "-3")), "third");
  // setAside returns false when the source file no longer exists.
  EXPECT_FALSE(platform::setAside(d / "history.json", t));  // nothing left to move
}

TEST(StateFiles, ADamagedKeyFileIsSetAsideAndReplacedWhenAValueIsProtected) {
  TempDir d;
  test::writeText(d / "user.key", "short");
  // Nothing can be read back with it...
  EXPECT_FALSE(platform::unprotectForUser("KSP1" + std::string(40, 'x'), d.path()));
  // ...and protecting makes a new key, keeping the old file aside.
  auto blob = platform::protectForUser("secret", d.path());
  ASSERT_TRUE(blob) << blob.error();
  // The replacement key is 32 bytes long.
  EXPECT_EQ(fs::file_size(d / "user.key"), 32u);
  auto back = platform::unprotectForUser(*blob, d.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "secret");
  auto all = names(d.path());
  // The folder holds only user.key and the set-aside copy. Sorting puts "user.key" first, so
  // all[1] is the damaged copy.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].rfind("user.key.damaged-", 0), 0u) << all[1];
  EXPECT_EQ(test::readText(d / all[1]), "short");
}

}  // namespace kes
