/*
 * Tests how browser extensions are listed and compared with a saved baseline. ExtBaseline keeps a
 * JSON array of Browser/ID keys in a file. Its first diff learns everything present without
 * reporting it. Later diffs mark unknown extensions New in all and put each one into fresh once
 * per instance, and approve adds keys to the file. A file that does not decode is treated as empty
 * and renamed aside when first rewritten. listExtensions walks browser roots from extRoots and
 * resolves display names from locale files.
 */
#include "stealer/extensions.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::readText;
using test::writeText;

std::string id(char c) { return std::string(32, c); }

BrowserExt ext(const std::string& browser, char c, const std::string& name = "x") {
  return {browser, id(c), name, false};
}

// Renders each entry as its extKey, Browser/ID, with a trailing * when it is marked New.
std::vector<std::string> keys(const std::vector<BrowserExt>& v) {
  std::vector<std::string> out;
  for (const BrowserExt& e : v) out.push_back(extKey(e) + (e.New ? "*" : ""));
  return out;
}

TEST(ExtBaseline, FirstRunLearnsThenANewOneIsReportedOnceUntilApproved) {
  TempDir tmp;
  const fs::path file = tmp / "extensions.json";
  {
    ExtBaseline b(file);
    auto d = b.diff({ext("Chrome", 'a'), ext("Edge", 'b')});
    EXPECT_EQ(keys(d.all), (std::vector<std::string>{"Chrome/" + id('a'), "Edge/" + id('b')}));
    EXPECT_TRUE(d.fresh.empty());
    // The first run writes every key it saw. Off Windows the file is readable and writable by the
    // owner only.
    EXPECT_EQ(readText(file), "[\"Chrome/" + id('a') + "\",\"Edge/" + id('b') + "\"]");
    if constexpr (!platform::kWindows) {
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    // Installed afterwards, in two profiles: listed twice, reported once.
    const std::vector<BrowserExt> now = {ext("Chrome", 'a'), ext("Chrome", 'c'), ext("Chrome", 'c'), ext("Edge", 'b')};
    // The extension listed twice from two profiles is marked New in both entries but appears in
    // fresh once.
    d = b.diff(now);
    EXPECT_EQ(keys(d.all), (std::vector<std::string>{"Chrome/" + id('a'), "Chrome/" + id('c') + "*",
                                                     "Chrome/" + id('c') + "*", "Edge/" + id('b')}));
    EXPECT_EQ(keys(d.fresh), (std::vector<std::string>{"Chrome/" + id('c') + "*"}));
    d = b.diff(now);
    EXPECT_EQ(d.all[1].New, true);  // still shown as new
    // Reported keys are remembered in memory for the instance, so a repeat diff shows the
    // extension as new without reporting it.
    EXPECT_TRUE(d.fresh.empty());   // but not reported again this run
  }
  {
    // A restart reports a still-unapproved extension once more.
    ExtBaseline b(file);
    // A new instance has forgotten what it reported, so an unapproved extension is reported once
    // more.
    EXPECT_EQ(b.diff({ext("Chrome", 'c')}).fresh.size(), 1u);
    // approve writes the key to the file, so the next diff treats the extension as known.
    b.approve("Chrome", id('c'));
    EXPECT_FALSE(b.diff({ext("Chrome", 'c')}).all[0].New);
  }
  {
    // Approval sticks across restarts.
    ExtBaseline b(file);
    auto d = b.diff({ext("Chrome", 'a'), ext("Chrome", 'c')});
    EXPECT_TRUE(d.fresh.empty());
    EXPECT_FALSE(d.all[1].New);
  }
}

TEST(ExtBaseline, ADamagedFileCountsAsEmptyAndIsSetAsideBeforeApproval) {
  // Unparsable text, an object, and an array holding a non-string are all damaged.
  for (const char* damaged : {"{not json", "{\"a\":1}", "[\"Chrome/x\", 7]"}) {
    TempDir tmp;
    const fs::path file = tmp / "extensions.json";
    writeText(file, damaged);
    ExtBaseline b(file);
    // Nothing is learnt silently from a file that does not decode: all new.
    auto d = b.diff({ext("Chrome", 'a'), ext("Brave", 'b')});
    // Nothing is learned from a damaged file, so both extensions count as fresh and the file text
    // is left as it was.
    EXPECT_EQ(d.fresh.size(), 2u) << damaged;
    EXPECT_EQ(readText(file), damaged);
    b.approve("Brave", id('b'));
    // approve rewrites the file holding only the approved key. The old text moves to exactly one
    // extensions.json.damaged-* file.
    EXPECT_EQ(readText(file), "[\"Brave/" + id('b') + "\"]");
    int asideCount = 0;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("extensions.json.damaged-", 0) == 0) {
        ++asideCount;
        EXPECT_EQ(readText(e.path()), damaged);
      }
    EXPECT_EQ(asideCount, 1) << damaged;
    EXPECT_EQ(keys(b.diff({ext("Chrome", 'a'), ext("Brave", 'b')}).all),
              (std::vector<std::string>{"Chrome/" + id('a') + "*", "Brave/" + id('b')}));
  }
}

TEST(ExtBaseline, ThePageAndTheWatcherReportEachExtensionOnce) {
  TempDir tmp;
  ExtBaseline b(tmp / "extensions.json");
  (void)b.diff({});
  std::vector<BrowserExt> list;
  for (char c = 'a'; c <= 'z'; ++c) list.push_back(ext("Chrome", c));
  std::size_t reported[2] = {0, 0};
  std::thread t1([&] { for (int i = 0; i < 20; ++i) reported[0] += b.diff(list).fresh.size(); });
  std::thread t2([&] { for (int i = 0; i < 20; ++i) reported[1] += b.diff(list).fresh.size(); });
  t1.join();
  t2.join();
  // Two threads diff the same 26 extensions 20 times each. The reports add up to 26, so each
  // extension is reported once across both threads.
  EXPECT_EQ(reported[0] + reported[1], list.size());
}

// An extension folder with one version and its manifest.
void install(const fs::path& extFolder, const std::string& version, const std::string& manifest) {
  writeText(extFolder / version / "manifest.json", manifest);
}

TEST(ListExtensions, ProfilesNamesAndVersions) {
  TempDir tmp;
  const fs::path chrome = tmp / "Chrome";
  const fs::path opera = tmp / "Opera";
  // Two profiles with the same extension, named from the English locale
  // with a key in another case.
  for (const char* profile : {"Default", "Profile 1"}) {
    // The key APPNAME in the locale file still resolves __MSG_appName__ here, so the lookup
    // ignores the case of the key.
    install(chrome / profile / "Extensions" / id('a'), "1.2_0", R"({"name":"__MSG_appName__"})");
    writeText(chrome / profile / "Extensions" / id('a') / "1.2_0/_locales/en/messages.json",
              R"({"APPNAME":{"message":"Tab Manager"}})");
  }
  // The last version folder has no manifest: the one before is used.
  install(chrome / "Default/Extensions" / id('b'), "2.0_0", R"({"name":"Ad Blocker"})");
  fs::create_directories(chrome / "Default/Extensions" / id('b') / "3.0_0");
  // Locale fallbacks: en missing, en_US has it; only he; a key that is absent.
  install(chrome / "Default/Extensions" / id('c'), "1", R"({"name":"__MSG_n__"})");
  writeText(chrome / "Default/Extensions" / id('c') / "1/_locales/en_US/messages.json", R"({"n":{"message":"US Name"}})");
  install(chrome / "Default/Extensions" / id('d'), "1", R"({"name":"__MSG_n__"})");
  writeText(chrome / "Default/Extensions" / id('d') / "1/_locales/he/messages.json", R"({"n":{"message":"שם"}})");
  install(chrome / "Default/Extensions" / id('e'), "1", R"({"name":"__MSG_missing__"})");
  writeText(chrome / "Default/Extensions" / id('e') / "1/_locales/en/messages.json", R"({"n":{"message":"x"}})");
  // Unreadable manifest: listed without a name. Not 32 characters: ignored.
  install(chrome / "Default/Extensions" / id('f'), "1", "{broken");
  install(chrome / "Default/Extensions/Temp", "1", R"({"name":"t"})");
  // Opera GX keeps its extensions in the root's own folder.
  install(opera / "Extensions" / id('g'), "1", R"({"name":"Opera Thing"})");

  // The same extension in two profiles is listed twice. The he locale serves as a last fallback
  // for d. An unresolved name stays as written, and an unreadable manifest gives an empty name.
  const auto list = listExtensions({{"Chrome", chrome}, {"Opera GX", opera}});
  std::vector<std::string> got;
  for (const BrowserExt& e : list) got.push_back(e.Browser + "|" + e.Name + "|" + e.ID.substr(0, 1));
  // Entries sort by browser, then by name as plain strings: the empty name comes first and the
  // Hebrew name after the ASCII ones.
  EXPECT_EQ(got, (std::vector<std::string>{"Chrome||f", "Chrome|Ad Blocker|b", "Chrome|Tab Manager|a",
                                           "Chrome|Tab Manager|a", "Chrome|US Name|c", "Chrome|__MSG_missing__|e",
                                           "Chrome|שם|d", "Opera GX|Opera Thing|g"}));
}

TEST(ExtRoots, BothLayouts) {
  TempDir tmp;
  {
    // In the Windows layout, Chrome, Edge and Brave come from LOCALAPPDATA and Opera GX from
    // APPDATA. They are listed even though no folders exist.
    ScopedEnv l("LOCALAPPDATA", (tmp / "local").string()), a("APPDATA", (tmp / "roaming").string());
    const std::vector<BrowserRoot> want = {
        {"Chrome", tmp / "local/Google/Chrome/User Data"},
        {"Edge", tmp / "local/Microsoft/Edge/User Data"},
        {"Brave", tmp / "local/BraveSoftware/Brave-Browser/User Data"},
        {"Opera GX", tmp / "roaming/Opera Software/Opera GX Stable"}};
    EXPECT_EQ(extRoots(), want);
  }
  // With the Windows variables empty, Linux roots under HOME are used. Each expected folder is
  // created first, including the Flatpak Edge and Snap Chromium locations.
  ScopedEnv h("HOME", tmp.path().string()), l("LOCALAPPDATA", ""), a("APPDATA", ""), x("XDG_CONFIG_HOME", "");
  for (const char* d : {".config/google-chrome", ".config/chromium", ".config/BraveSoftware/Brave-Browser",
                        ".var/app/com.microsoft.Edge/config/microsoft-edge", "snap/chromium/common/chromium"})
    fs::create_directories(tmp / d);
  const std::vector<BrowserRoot> want = {
      {"Chrome", tmp / ".config/google-chrome"},
      {"Chromium", tmp / ".config/chromium"},
      {"Brave", tmp / ".config/BraveSoftware/Brave-Browser"},
      {"Edge", tmp / ".var/app/com.microsoft.Edge/config/microsoft-edge"},
      {"Chromium", tmp / "snap/chromium/common/chromium"}};
  EXPECT_EQ(extRoots(), want);
}

}  // namespace
}  // namespace kes
