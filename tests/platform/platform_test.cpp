#include "platform/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "platform/filesync.h"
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
  EXPECT_NE(r.err->text().find("powershell"), std::string::npos);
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

// Processes still running (not zombies) whose command line is exactly `argv`.
int runningWith(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (test::readText(e.path() / "cmdline") != want) continue;
    const std::string stat = test::readText(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++n;
  }
  return n;
}

// The child's own end decides, whatever happens to its output, and the time-out
// holds for the child's whole process group.
TEST_F(ChildTest, OwnExitOrTheLimitEndsTheWaitAndTheGroupGoes) {
  struct Case {
    const char* name;
    std::string script;
    std::string out;
    std::optional<std::string> err;
    std::chrono::milliseconds atLeast, below;
  };
  const std::string tag = std::to_string(::getpid());
  const std::string nap = "31." + tag;  // a sleep only this test starts
  const std::vector<Case> cases = {
      // Closed output: the wait goes on to the limit, no further.
      {"closed-output", "exec >&-\nexec /bin/sleep 40\n", "", "exit status 1", 900ms, 5s},
      // Timed out while a grandchild sleeps: the whole group is killed.
      {"grandchild", "/bin/sleep " + nap + "\necho late\n", "", "exit status 1", 900ms, 5s},
      // The child ends at once while a grandchild holds the output: its own
      // exit and what it wrote, promptly.
      {"exit-0-held", "/bin/sleep " + nap + " &\necho hi\nexit 0\n", "hi\n", std::nullopt, 0ms, 3s},
      {"exit-3-held", "/bin/sleep " + nap + " &\necho x\nexit 3\n", "x\n", "exit status 3", 0ms, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeScript(bin.path(), c.name, c.script);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = platform::runHidden(c.name, {}, 1s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    // Nothing of the child's group is left running.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (runningWith({"/bin/sleep", nap}) > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "a sleep of the group is still running";
      std::this_thread::sleep_for(20ms);
    }
  }
}

// Every name the file system allows becomes well-formed UTF-8 and comes back
// exact; valid names read the same.
TEST(PathText, LinuxNamesEscapeWhatIsNotUtf8AndRoundTrip) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"Downloads/plain.bat", "Downloads/plain.bat"},
      {"קובץ.exe", "קובץ.exe"},
      {"Downloads/evil\xff.bat", "Downloads/evil\xef\x9f\xbf.bat"},  // U+F7FF
      {"\x80\xbf", "\xef\x9e\x80\xef\x9e\xbf"},                      // lone continuation bytes
      {"\xc3", "\xef\x9f\x83"},                                      // a cut sequence
      {"\xc0\xaf", "\xef\x9f\x80\xef\x9e\xaf"},                      // an overlong slash
      {"\xe0\x80\xaf", "\xef\x9f\xa0\xef\x9e\x80\xef\x9e\xaf"},      // a three-byte overlong
      {"\xed\xa0\x80", "\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80"},      // an encoded surrogate
      // A real U+F781 is written as its three bytes, never as an escaped 0x81.
      {"\xef\x9e\x81", "\xef\x9f\xaf\xef\x9e\x9e\xef\x9e\x81"},
      {"\x81", "\xef\x9e\x81"},
      {"\xef\x9d\xbf", "\xef\x9d\xbf"},  // U+F77F, just below the range: kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::pathTextFromBytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(platform::pathBytesFromText(c.text), c.bytes) << c.bytes;
    if constexpr (!platform::kWindows) {
      EXPECT_EQ(platform::utf8(fs::path(c.bytes)), c.text);
      EXPECT_EQ(platform::fsPath(c.text).native(), c.bytes);
    }
  }
  // Any bytes at all, and the escaped form of any text is stable.
  std::mt19937 gen(3);
  for (int i = 0; i < 3000; ++i) {
    std::string raw(gen() % 12, '\0');
    for (auto& ch : raw) ch = static_cast<char>(gen() % 4 == 0 ? 0xEF : gen());
    const std::string text = platform::pathTextFromBytes(raw);
    ASSERT_EQ(platform::pathBytesFromText(text), raw);
    ASSERT_EQ(platform::pathTextFromBytes(platform::pathBytesFromText(text)), text);
  }
}

TEST(PathText, WindowsNamesEscapeUnpairedSurrogatesAndRoundTrip) {
  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {u"Downloads\\plain.bat", "Downloads\\plain.bat"},
      {u"קובץ.exe", "קובץ.exe"},
      {u"\U0001F600.exe", "\xf0\x9f\x98\x80.exe"},                       // a proper pair
      {std::u16string(u"evil") + char16_t(0xD800) + u".bat",              // a lone high surrogate
       "evil\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80.bat"},
      {std::u16string(1, char16_t(0xDFFF)), "\xef\x9f\xad\xef\x9e\xbf\xef\x9e\xbf"},  // a lone low one
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)},                // reversed: two lone units
       "\xef\x9f\xad\xef\x9e\xb0\xef\x9e\x80\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80"},
      {std::u16string(1, char16_t(0xF781)), "\xef\x9f\xaf\xef\x9e\x9e\xef\x9e\x81"},  // a real U+F781
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::pathTextFromUtf16(c.units), c.text) << c.text;
    EXPECT_TRUE(platform::pathUtf16FromText(c.text) == c.units) << c.text;
  }
  std::mt19937 gen(5);
  const char16_t pool[] = {u'a', u'.', 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xF780, 0xF7FF, 0x05D0, 0xFFFD};
  for (int i = 0; i < 3000; ++i) {
    std::u16string units(gen() % 8, u'\0');
    for (auto& u : units) u = gen() % 3 == 0 ? static_cast<char16_t>(gen()) : pool[gen() % std::size(pool)];
    ASSERT_TRUE(platform::pathUtf16FromText(platform::pathTextFromUtf16(units)) == units);
  }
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

// A file written once under its own name: made whole, owner-only, and never
// over anything already there (a file or a link).
TEST(Files, NewFileIsMadeOnlyWhereNothingIs) {
  TempDir d;
  const fs::path f = d / "record.json";
  ASSERT_TRUE(platform::writeNewFile(f, "first"));
  EXPECT_EQ(test::readText(f), "first");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(platform::writeNewFile(f, "second"));
  EXPECT_EQ(test::readText(f), "first");
  const fs::path victim = d / "victim";
  test::writeText(victim, "keep me");
  fs::create_symlink(victim, d / "link.json");
  EXPECT_FALSE(platform::writeNewFile(d / "link.json", "through the link"));
  EXPECT_EQ(test::readText(victim), "keep me");
  EXPECT_FALSE(platform::writeNewFile(d / "missing" / "x.json", "x"));
  EXPECT_FALSE(fs::exists(d / "missing"));
}

#ifndef _WIN32
// A file written without a flush trades places with the version before
// last: the folder keeps the same two files, whatever the number of writes,
// and only a plain file of the user's with no other name is written through.
TEST(Files, UnflushedWritesReuseTheVersionBeforeLast) {
  TempDir d;
  const fs::path f = d / "index.json";
  const fs::path spare = d / ".index.json.spare";
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  // The first write has nothing to trade with.
  ASSERT_TRUE(platform::writeFileAtomic(f, "first", platform::Sync::cache));
  EXPECT_FALSE(fs::exists(spare));
  std::vector<ino_t> seen;
  const std::vector<std::string> texts = {"second, longer than the first", "3", "", std::string(70000, 'x'), "fifth"};
  for (const auto& t : texts) {
    ASSERT_TRUE(platform::writeFileAtomic(f, t, platform::Sync::cache));
    EXPECT_EQ(test::readText(f), t);
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    seen.push_back(inode(f));
  }
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 2]) << "write " << i;
  EXPECT_NE(seen[0], seen[1]);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 2);

  // A spare that is a link, or that has another name, is not written
  // through: the file it leads to stays as it was.
  const fs::path victim = d / "victim";
  test::writeText(victim, "keep me");
  for (bool hard : {false, true}) {
    fs::remove(spare);
    if (hard) fs::create_hard_link(victim, spare);
    else fs::create_symlink(victim, spare);
    ASSERT_TRUE(platform::writeFileAtomic(f, hard ? "after a hard link" : "after a link", platform::Sync::cache));
    EXPECT_EQ(test::readText(f), hard ? "after a hard link" : "after a link");
    EXPECT_EQ(test::readText(victim), "keep me");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
  }
  // A spare left wider than owner-only is narrowed before it becomes the file.
  ASSERT_TRUE(platform::writeFileAtomic(f, "again", platform::Sync::cache));
  fs::permissions(spare, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(platform::writeFileAtomic(f, "narrowed", platform::Sync::cache));
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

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
