#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/tempdir.h"

namespace kes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

struct QuoteCase {
  std::vector<std::string> args;
  std::string line;
};

TEST(WindowsCommandLine, QuotesAsTheRunTimeSplits) {
  const std::vector<QuoteCase> cases = {
      {{"reg", "query"}, "reg query"},
      {{"a b", "c\td"}, "\"a b\" \"c\td\""},
      {{""}, "\"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},                        // backslash before a quote doubles
      {{"C:\\Program Files\\"}, "\"C:\\Program Files\\\\\""},  // trailing backslash of a wrapped arg
      {{"C:\\dir\\"}, "C:\\dir\\"},                       // unwrapped: backslashes stay
      {{"\\\\server\\share"}, "\\\\server\\share"},
      {{"x\"y"}, "x\\\"y"},
      {{"it's", "$env:x"}, "it's $env:x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::windowsCommandLine(c.args), c.line);
    EXPECT_EQ(platform::splitWindowsCommandLine(c.line), c.args) << c.line;
  }
}

TEST(WindowsCommandLine, SplitterFollowsDocumentedRules) {
  // Examples from the C run time's documentation of argument parsing.
  EXPECT_EQ(platform::splitWindowsCommandLine(R"("abc" d e)"),
            (std::vector<std::string>{"abc", "d", "e"}));
  EXPECT_EQ(platform::splitWindowsCommandLine(R"(a\\\b d"e f"g h)"),
            (std::vector<std::string>{R"(a\\\b)", "de fg", "h"}));
  EXPECT_EQ(platform::splitWindowsCommandLine(R"(a\\\"b c d)"),
            (std::vector<std::string>{R"(a\"b)", "c", "d"}));
  EXPECT_EQ(platform::splitWindowsCommandLine(R"(a\\\\"b c" d e)"),
            (std::vector<std::string>{R"(a\\b c)", "d", "e"}));
}

class ChildTest : public ::testing::Test {
 protected:
  TempDir bin;
  std::unique_ptr<test::ScopedEnv> path;
  void SetUp() override { path = std::make_unique<test::ScopedEnv>("PATH", bin.path().string()); }
};

TEST_F(ChildTest, TimeOutKillsAndReportsExitStatusOne) {
  test::writeScript(bin.path(), "slow", "echo started\nexec /bin/sleep 30\n");
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::runHidden("slow", {}, 400ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.err, "exit status 1");
  EXPECT_EQ(r.out, "started\n");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ChildTest, MissingProgramFailsAtOnceWithNoOutput) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::runHidden("powershell", {"-Command", "x"}, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_NE(r.err->find("powershell"), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(ChildTest, OutputAndArgumentsArriveUnchanged) {
  // Arguments reach the child one by one; output bytes are not converted.
  test::writeScript(bin.path(), "echoargs",
                    "for a in \"$@\"; do printf '[%s]' \"$a\"; done\nprintf 'שלום\\n'\nexit 3\n");
  auto r = platform::runHidden("echoargs", {"a b", "$HOME", "'q'", ""}, 5s);
  EXPECT_EQ(r.out, "[a b][$HOME]['q'][]שלום\n");
  EXPECT_EQ(r.err, "exit status 3");
  auto ok = platform::runHidden("echoargs", {}, 5s);
  EXPECT_EQ(ok.err, "exit status 3");
}

TEST_F(ChildTest, StandardInputIsEmptyAndErrorIsNotCaptured) {
  test::writeScript(bin.path(), "reader", "read line; echo \"got:$line\"; echo noise >&2\n");
  auto r = platform::runHidden("reader", {}, 5s);
  EXPECT_EQ(r.out, "got:\n");
  EXPECT_FALSE(r.err.has_value());
}

TEST(Files, AtomicWriteIsOwnerOnlyAndLeavesNoTemporary) {
  TempDir d;
  fs::path f = d / "state.json";
  test::writeText(f, "old");
  ASSERT_TRUE(platform::writeFileAtomic(f, "new contents"));
  EXPECT_EQ(test::readText(f), "new contents");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(platform::writeFileAtomic(d / "missing" / "x.json", "x"));
}

TEST(Files, OwnerOnlyDirsCreatesEveryLevel) {
  TempDir d;
  fs::path deep = d / "a" / "b" / "c";
  ASSERT_TRUE(platform::makeOwnerOnlyDirs(deep));
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(d / "a").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Protection, RoundTripsAndRejectsTampering) {
  TempDir d;
  const std::string key(64, 'a');
  auto blob = platform::protectForUser(key, d.path());
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find(key), std::string::npos);
  EXPECT_EQ(fs::status(d / "user.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = platform::unprotectForUser(*blob, d.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);

  std::string bad = *blob;
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EXPECT_FALSE(platform::unprotectForUser(bad, d.path()));
  EXPECT_FALSE(platform::unprotectForUser("plain text", d.path()));
  TempDir other;  // another user's key cannot open it
  EXPECT_FALSE(platform::unprotectForUser(*blob, other.path()));
}

TEST(Folders, SetVariablesWinAndUnsetOnesFallBack) {
  TempDir d;
  test::ScopedEnv home("HOME", d.path().string());
  {
    test::ScopedEnv local("LOCALAPPDATA", "/x/local");
    EXPECT_EQ(platform::standardFolder("LOCALAPPDATA"), fs::path("/x/local"));
  }
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::standardFolder("LOCALAPPDATA"), d.path() / ".local" / "share");
  EXPECT_EQ(platform::standardFolder("USERPROFILE"), d.path());
  EXPECT_EQ(platform::roamingAppData(), d.path() / ".config");
  EXPECT_TRUE(platform::standardFolder("ProgramFiles").empty() || !platform::env("ProgramFiles").empty());
}

TEST(Random, BytesDiffer) {
  std::uint8_t a[16]{}, b[16]{};
  ASSERT_TRUE(platform::randomBytes(a));
  ASSERT_TRUE(platform::randomBytes(b));
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
}

}  // namespace kes
