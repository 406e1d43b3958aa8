/*
 * Tests SettingsStore, which loads a JSON settings file over built-in defaults and keeps the
 * result in memory for get(). replace() and apply() change that copy and write the file with a
 * fixed key order and owner-only permissions. apply() first follows the key rules and runs the
 * autostart and context-menu hooks for switches that changed. The API key is kept in protected
 * form, with a key file in the folder given as the second argument. Damaged settings or key files
 * are renamed to a `.damaged-` copy rather than lost. The base64 coding that the protected key
 * uses is tested at the end.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "platform/platform.h"
#include "tests/support/status.h"
#include "tests/support/tempdir.h"

namespace kes {
using test::failureOf;
namespace fs = std::filesystem;
using test::TempDir;

namespace {
// A 64-character hex string in mixed case, the shape apply accepts as a key.
const std::string kKey = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Writes the text as the settings file, loads a fresh store from it and returns what it holds; the
// key folder is the same temporary directory.
Settings loaded(const TempDir& d, const std::string& fileText) {
  test::writeText(d / "settings.json", fileText);
  SettingsStore s(d / "settings.json", d.path());
  s.load();
  return s.get();
}
}  // namespace

TEST(Settings, FileOverlaysDefaults) {
  TempDir d;
  Settings defaults;
  struct Case {
    std::string file;
    Settings want;
  };
  Settings notifyOff = defaults;
  notifyOff.Notify = false;
  Settings mixed = defaults;
  mixed.Protect = false;
  mixed.Schedule = "weekly";
  // Unreadable or non-object files give the defaults. In the last case the wrong-typed and null
  // values and the unknown key are skipped, while protect and schedule are taken.
  const std::vector<Case> cases = {
      {"", defaults},                                   // empty file
      {"{not json", defaults},                          // malformed
      {"[1,2]", defaults},                              // not an object
      {R"({"notify":false})", notifyOff},               // one key
      {R"({"NOTIFY":false})", notifyOff},               // any letter case
      {R"({"protect":false,"notify":"no","schedule":"weekly","usb_scan":null,"x":1})", mixed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loaded(d, c.file), c.want) << c.file;
  }
  SettingsStore missing(d / "none.json", d.path());
  missing.load();
  // A missing file is not an error; the defaults stand.
  EXPECT_EQ(missing.get(), defaults);
}

TEST(Settings, FileKeepsKeyOrderIndentAndProtectsTheKey) {
  TempDir d;
  SettingsStore s(d / "settings.json", d.path());
  Settings next;
  next.VTKey = kKey;
  s.replace(next);
  std::string text = test::readText(d / "settings.json");
  // The key is stored in protected form, so its plain text must not appear anywhere in the file.
  EXPECT_EQ(text.find(kKey), std::string::npos) << "key stored in the clear";
  // The file opens with a one-space indent and a fixed key order beginning protect, auto_q,
  // stealer.
  EXPECT_EQ(text.rfind("{\n \"protect\": true,\n \"auto_q\": true,\n \"stealer\": true,", 0), 0u) << text;
  EXPECT_LT(text.find("\"vt_key\""), text.find("\"context_menu\""));
  EXPECT_EQ(fs::status(d / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  SettingsStore again(d / "settings.json", d.path());
  again.load();
  EXPECT_EQ(again.get().VTKey, kKey);

  // A plain key in the file is taken as it is; garbage leaves no key.
  EXPECT_EQ(loaded(d, R"({"vt_key":")" + kKey + "\"}").VTKey, kKey);
  // A short value that is neither a key nor readable protected data leaves the key empty.
  EXPECT_EQ(loaded(d, R"({"vt_key":"AAAA"})").VTKey, "");
}

TEST(Settings, ApplyFollowsTheKeyRules) {
  TempDir d;
  SettingsStore s(d / "settings.json", d.path());
  Settings withKey;
  withKey.VTKey = kKey;
  s.replace(withKey);

  Settings next = s.get();
  // With 63 characters apply reports no failure and keeps the stored key rather than saving the
  // bad one.
  next.VTKey = kKey.substr(0, 63);  // not a key: the old one stays
  EXPECT_FALSE(failureOf(s.apply(next)));
  EXPECT_EQ(s.get().VTKey, kKey);

  next.VTKey = "   ";  // blank: removed
  failureOf(s.apply(next));
  EXPECT_EQ(s.get().VTKey, "");

  next.VTKey = "  " + kKey + "\n";  // trimmed
  failureOf(s.apply(next));
  EXPECT_EQ(s.get().VTKey, kKey);

  // Applying blankSettings is accepted and replaces every member.
  EXPECT_FALSE(failureOf(s.apply(blankSettings())));
  EXPECT_EQ(s.get(), blankSettings());
}

TEST(Settings, SwitchHooksDecideTheirSwitch) {
  TempDir d;
  SettingsStore s(d / "settings.json", d.path());
  std::vector<std::string> calls;
  // Both hooks fail; the error apply returns is the autostart one.
  s.setAutostartHook([&](bool on) -> std::expected<void, Error> {
    calls.push_back(on ? "autostart on" : "autostart off");
    return std::unexpected(std::string("exit status 5"));
  });
  s.setContextMenuHook([&](bool on) -> std::expected<void, Error> {
    calls.push_back(on ? "menu on" : "menu off");
    return std::unexpected(std::string("denied"));
  });
  Settings next = s.get();
  next.Autostart = true;
  next.ContextMenu = false;
  next.Cloud = false;
  EXPECT_EQ(failureOf(s.apply(next)), "exit status 5");
  // The menu hook runs before the autostart hook. Each switch whose hook failed keeps its old
  // value, and the other members are still saved.
  EXPECT_EQ(calls, (std::vector<std::string>{"menu off", "autostart on"}));
  Settings got = s.get();
  EXPECT_FALSE(got.Autostart);
  EXPECT_TRUE(got.ContextMenu);
  EXPECT_FALSE(got.Cloud);  // the rest is stored
  calls.clear();
  // Hooks run only for switches that differ from the stored value.
  EXPECT_FALSE(failureOf(s.apply(got)));  // no change: no hook runs
  EXPECT_TRUE(calls.empty());
}

TEST(Settings, ConcurrentSavesEndOnTheSameRecord) {
  TempDir d;
  SettingsStore s(d / "settings.json", d.path());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&s, i] {
      for (int k = 0; k < 20; ++k) {
        Settings x;
        x.Schedule = "t" + std::to_string(i) + "-" + std::to_string(k);
        x.Protect = (k % 2) == 0;
        failureOf(s.apply(x));
      }
    });
  }
  for (auto& t : ts) t.join();
  SettingsStore fromFile(d / "settings.json", d.path());
  fromFile.load();
  // Eight threads make 160 applies in all; afterwards the file on disk must match the in-memory
  // record, whichever apply came last.
  EXPECT_EQ(fromFile.get(), s.get());
}

namespace {
// Lists the set-aside copies in the folder, those whose names start with `<name>.damaged-`.
std::vector<fs::path> setAside(const TempDir& d, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(d.path()))
    if (e.path().filename().string().rfind(name + ".damaged-", 0) == 0) out.push_back(e.path());
  return out;
}
}  // namespace

TEST(Settings, AFileThatIsNotARecordIsSetAsideBeforeTheNextSave) {
  for (const std::string damaged : {"", "{not json", "[1,2]", "{\"protect\":fal"}) {
    TempDir d;
    // Each damaged text loads as the defaults and leaves exactly one copy holding the original
    // bytes, which the following save must not overwrite.
    EXPECT_EQ(loaded(d, damaged), Settings{}) << damaged;
    auto aside = setAside(d, "settings.json");
    ASSERT_EQ(aside.size(), 1u) << damaged;
    EXPECT_EQ(test::readText(aside[0]), damaged);
    SettingsStore s(d / "settings.json", d.path());
    EXPECT_FALSE(failureOf(s.apply(blankSettings())));
    EXPECT_EQ(test::readText(aside[0]), damaged) << "the copy survives the save";
  }
  // A record with a wrong-typed key is read, not set aside.
  TempDir d;
  // Wrong-typed values still form a record, so nothing is set aside.
  loaded(d, R"({"notify":"no"})");
  EXPECT_TRUE(setAside(d, "settings.json").empty());
}

TEST(Settings, ASaveMakesARemovedFolderAgainAndAFailedWriteIsAnError) {
  TempDir d;
  const fs::path dir = d / "Kestrane";
  SettingsStore s(dir / "settings.json", dir);
  Settings next;
  next.Notify = false;
  fs::remove_all(dir);
  // A removed data folder is made again on save.
  EXPECT_EQ(failureOf(s.apply(next)), std::nullopt);
  SettingsStore back(dir / "settings.json", dir);
  back.load();
  EXPECT_FALSE(back.get().Notify);
  // Nothing can be written where a file stands in the folder's way.
  fs::remove_all(dir);
  // A plain file at the folder's path blocks the save: apply returns an error, but the new value
  // is already in memory.
  test::writeText(dir, "in the way");
  next.Cloud = false;
  auto err = failureOf(s.apply(next));
  ASSERT_TRUE(err);
  EXPECT_FALSE(s.get().Cloud) << "memory holds the change all the same";
}

TEST(Settings, ADamagedKeyFileIsReplacedAndTheKeySurvivesARestart) {
  TempDir d;
  // A truncated key file is set aside, and a new one is made when a key is next saved.
  test::writeText(d / "user.key", "0123456789");  // cut short
  SettingsStore s(d / "settings.json", d.path());
  Settings next;
  next.VTKey = kKey;
  EXPECT_EQ(failureOf(s.apply(next)), std::nullopt);
  EXPECT_EQ(setAside(d, "user.key").size(), 1u);
  SettingsStore again(d / "settings.json", d.path());
  again.load();
  EXPECT_EQ(again.get().VTKey, kKey);
}

TEST(Settings, AKeyThatCannotBeProtectedIsAnErrorAndTheFileKeepsTheOldOne) {
  TempDir d;
  const fs::path keyDir = d / "keys";
  SettingsStore s(d / "settings.json", keyDir);
  Settings withKey;
  withKey.VTKey = kKey;
  ASSERT_EQ(failureOf(s.apply(withKey)), std::nullopt);
  const std::string before = test::readText(d / "settings.json");
  // The key's folder made unusable: no key file can be read or made.
  fs::remove_all(keyDir);
  // With the key folder replaced by a file the new key cannot be protected; the error names key
  // protection and the settings file stays byte for byte as before.
  test::writeText(keyDir, "in the way");
  Settings other = withKey;
  other.VTKey = std::string(64, 'b');
  auto err = failureOf(s.apply(other));
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("key protection"), std::string::npos) << *err;
  EXPECT_EQ(test::readText(d / "settings.json"), before);
}

TEST(Settings, DataDirectoryFollowsLocalAppData) {
  TempDir d;
  {
    test::ScopedEnv local("LOCALAPPDATA", (d / "local").string());
    fs::path dir = appDir();
    EXPECT_EQ(dir, d / "local" / "Kestrane");
    // The data folder is created with owner-only permissions.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // Unset, it falls back to the system's own data folder...
  test::ScopedEnv local("LOCALAPPDATA", "");
  test::ScopedEnv xdg("XDG_DATA_HOME", "");
  test::ScopedEnv home("HOME", (d / "home").string());
  // With LOCALAPPDATA and XDG_DATA_HOME empty, the folder falls under HOME/.local/share.
  EXPECT_EQ(appDir(), d / "home" / ".local" / "share" / "Kestrane");
  // ...and with none at all, to the roaming folder.
  test::ScopedEnv noHome("HOME", "");
  test::ScopedEnv roam("APPDATA", (d / "roam").string());
  // With HOME empty too, APPDATA is used.
  EXPECT_EQ(appDir(), d / "roam" / "Kestrane");
}

}  // namespace kes

namespace kes {
namespace {

// The protected key is stored as base64; the coding must round-trip every
// byte and refuse what is not base64.
TEST(Base64, RoundTripsAndRefusesMalformedText) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, coded] : known) {
    EXPECT_EQ(base64Encode(plain), coded);
    EXPECT_EQ(base64Decode(coded), plain) << coded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  // Rejected: a wrong padding length, data after padding, padding at the start, a character
  // outside the alphabet, and a second block after a padded one.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kes
