// The program's own entries: the exact reg arguments of the menu and the
// autostart value through a recording runner, the Linux desktop entries in
// a temporary home, the installed copy, uninstall's file list, and the
// settings switches that keep their old value when their entry fails.
#include "app/selfinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "engine/history.h"
#include "hygiene/autoruns.h"
#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Records every reg call; the call numbered `failAt` (1-based) fails.
struct Reg {
  std::vector<Args> calls;
  int failAt = 0;
  long long failCode = 1;
  CmdResult operator()(std::chrono::milliseconds timeout, const std::string& prog, const Args& args) {
    EXPECT_EQ(prog, "reg");
    EXPECT_EQ(timeout, std::chrono::milliseconds(10000));
    calls.push_back(args);
    CmdResult r;
    if (static_cast<int>(calls.size()) == failAt) r.err = Error::exited(failCode);
    return r;
  }
};

struct Fixture {
  test::TempDir dir;
  fs::path exe = dir / "Downloads" / "ZovuzedoZedivar.exe";
  std::shared_ptr<Reg> reg = std::make_shared<Reg>();
  std::vector<std::string> approved;

  Fixture() { test::writeText(exe, "MZ the program"); }

  SelfDeps windows() {
    SelfDeps d;
    d.dataDir = dir / "Kestrane";
    d.historyFile = dir / "TorvelleScanner" / "history.json";
    d.selfExe = [this] { return exe; };
    d.registry = true;
    d.run = [r = reg](auto t, const std::string& p, const Args& a) { return (*r)(t, p, a); };
    d.approve = [this](const std::string& k) { approved.push_back(k); };
    return d;
  }
  SelfDeps linux() {
    SelfDeps d = windows();
    d.registry = false;
    d.autostartEntry = dir / "home" / ".config" / "autostart" / "ZovuzedoZedivar.desktop";
    d.menuEntry = dir / "home" / ".local" / "share" / "applications" / "kestrane-scan.desktop";
    return d;
  }
};

TEST(ContextMenu, RegistryValuesInOrderAndTheirRemoval) {
  Fixture f;
  const SelfDeps d = f.windows();
  ASSERT_TRUE(setContextMenu(d, true));
  const std::string q = "\"" + f.exe.string() + "\"";
  std::vector<Args> want;
  for (const char* k : kMenuKeys) {
    want.push_back({"add", k, "/ve", "/t", "REG_SZ", "/d", "סריקה עם Kestrane", "/f"});
    want.push_back({"add", k, "/v", "Icon", "/t", "REG_SZ", "/d", q + ",0", "/f"});
    want.push_back({"add", std::string(k) + "\\command", "/ve", "/t", "REG_SZ", "/d", q + " --scan \"%1\"", "/f"});
  }
  EXPECT_EQ(f.reg->calls, want);
  EXPECT_EQ(std::string(kMenuKeys[0]), "HKCU\\Software\\Classes\\*\\shell\\KestraneScan");
  EXPECT_EQ(std::string(kMenuKeys[1]), "HKCU\\Software\\Classes\\Directory\\shell\\KestraneScan");
  EXPECT_EQ(std::string(kMenuKeys[2]), "HKCU\\Software\\Classes\\Drive\\shell\\KestraneScan");

  // Off: three deletes, and failures (keys already gone) are no error.
  f.reg->calls.clear();
  f.reg->failAt = 1;
  ASSERT_TRUE(setContextMenu(d, false));
  EXPECT_EQ(f.reg->calls, (std::vector<Args>{{"delete", kMenuKeys[0], "/f"},
                                             {"delete", kMenuKeys[1], "/f"},
                                             {"delete", kMenuKeys[2], "/f"}}));

  // With the installed copy in place, the command names it.
  test::writeText(installedExe(d.dataDir), "MZ copy");
  f.reg->calls.clear();
  f.reg->failAt = 0;
  ASSERT_TRUE(setContextMenu(d, true));
  EXPECT_EQ(f.reg->calls[2].at(6), "\"" + installedExe(d.dataDir).string() + "\" --scan \"%1\"");
}

TEST(ContextMenu, AFailedValueStopsThereButTheIconDoesNot) {
  struct Case {
    int failAt;
    std::size_t calls;
    bool ok;
  };
  // Call 2 is the first icon (ignored); 3 the first command; 4 the second key.
  for (const Case c : {Case{2, 9, true}, Case{3, 3, false}, Case{4, 4, false}, Case{9, 9, false}}) {
    Fixture f;
    f.reg->failAt = c.failAt;
    auto r = setContextMenu(f.windows(), true);
    EXPECT_EQ(r.has_value(), c.ok) << c.failAt;
    if (!r) {
      EXPECT_EQ(r.error().exitCode(), 1);
    }
    EXPECT_EQ(f.reg->calls.size(), c.calls) << c.failAt;
  }
}

TEST(Autostart, CopyRunValueApprovalAndOff) {
  Fixture f;
  const SelfDeps d = f.windows();
  ASSERT_TRUE(setAutostart(d, true));
  const fs::path inst = installedExe(d.dataDir);
  EXPECT_EQ(inst.filename(), platform::kWindows ? "ZovuzedoZedivar.exe" : "ZovuzedoZedivar");
  EXPECT_EQ(test::readText(inst), "MZ the program");
  struct stat st{};
  ASSERT_EQ(::stat(inst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(fs::path(inst).concat(".tmp")));
  EXPECT_EQ(f.reg->calls,
            (std::vector<Args>{{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                "ZovuzedoZedivar", "/t", "REG_SZ", "/d", "\"" + inst.string() + "\" --background",
                                "/f"}}));
  EXPECT_EQ(f.approved,
            std::vector<std::string>{"reg|HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run|ZovuzedoZedivar"});

  // Again: copied again (same content), value rewritten.
  test::writeText(f.exe, "MZ a newer program");
  ASSERT_TRUE(setAutostart(d, true));
  EXPECT_EQ(test::readText(inst), "MZ a newer program");
  EXPECT_EQ(f.reg->calls.size(), 2u);

  // Running as the installed copy: no copy onto itself, only the value.
  f.exe = inst;
  ASSERT_TRUE(setAutostart(d, true));
  EXPECT_EQ(test::readText(inst), "MZ a newer program");
  EXPECT_EQ(f.reg->calls.size(), 3u);

  // Off: the value deleted, failure ignored, the copy stays.
  f.reg->failAt = 4;
  ASSERT_TRUE(setAutostart(d, false));
  EXPECT_EQ(f.reg->calls.back(), (Args{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                       "ZovuzedoZedivar", "/f"}));
  EXPECT_TRUE(fs::exists(inst));
}

TEST(Autostart, FailuresChangeNothingFurther) {
  {
    Fixture f;  // reg add refused: the error, and no approval
    f.reg->failAt = 1;
    f.reg->failCode = 5;
    auto r = setAutostart(f.windows(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode(), 5);
    EXPECT_TRUE(f.approved.empty());
  }
  {
    Fixture f;  // the program cannot be read: no registry call at all
    fs::remove(f.exe);
    auto r = setAutostart(f.windows(), true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("open "), std::string::npos) << r.error();
    EXPECT_TRUE(f.reg->calls.empty());
  }
  {
    Fixture f;  // the own path is unknown
    SelfDeps d = f.windows();
    d.selfExe = [] { return fs::path{}; };
    EXPECT_FALSE(setAutostart(d, true));
    EXPECT_TRUE(f.reg->calls.empty());
  }
}

TEST(DesktopEntries, MenuAndAutostartFilesAppearAndGo) {
  Fixture f;
  const SelfDeps d = f.linux();
  ASSERT_TRUE(setContextMenu(d, true));
  const std::string menu = test::readText(d.menuEntry);
  EXPECT_NE(menu.find("Exec=\"" + f.exe.string() + "\" --scan %f\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("MimeType=application/octet-stream;inode/directory;"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Name=סריקה עם Kestrane\n"), std::string::npos);
  ASSERT_TRUE(setAutostart(d, true));
  const fs::path inst = installedExe(d.dataDir);
  EXPECT_EQ(inst.filename(), "ZovuzedoZedivar");
  const std::string entry = test::readText(d.autostartEntry);
  EXPECT_NE(entry.find("Exec=\"" + inst.string() + "\" --background\n"), std::string::npos) << entry;
  // The autorun inventory reads the entry as starting the installed copy,
  // under the key that was approved.
  const DesktopEntry parsed = parseDesktopEntry(entry);
  EXPECT_EQ(programOf(parsed.exec), inst.string());
  EXPECT_EQ(f.approved, std::vector<std::string>{"startup|" + d.autostartEntry.string()});
  EXPECT_TRUE(f.reg->calls.empty());

  ASSERT_TRUE(setAutostart(d, false));
  EXPECT_FALSE(fs::exists(d.autostartEntry));
  EXPECT_TRUE(fs::exists(inst));
  ASSERT_TRUE(setContextMenu(d, false));
  EXPECT_FALSE(fs::exists(d.menuEntry));
  ASSERT_TRUE(setContextMenu(d, false));  // already gone

  // Where the entry cannot be written (a file stands where its folder
  // would be): the error, so the switch stays off.
  SelfDeps blocked = d;
  test::writeText(f.dir / "plain", "");
  blocked.menuEntry = f.dir / "plain" / "kestrane-scan.desktop";
  blocked.autostartEntry = f.dir / "plain" / "ZovuzedoZedivar.desktop";
  EXPECT_FALSE(setContextMenu(blocked, true));
  EXPECT_FALSE(setAutostart(blocked, true));
}

TEST(DesktopEntries, ExecArgumentQuoting) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"/opt/k/ZovuzedoZedivar", "\"/opt/k/ZovuzedoZedivar\""},
      {"/home/d a/x", "\"/home/d a/x\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%/x", "\"/100%%/x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.arg), c.want) << c.arg;
}

TEST(Uninstall, RemovesExactlyItsOwnFiles) {
  Fixture f;
  const SelfDeps d = f.linux();
  ASSERT_TRUE(setContextMenu(d, true));
  ASSERT_TRUE(setAutostart(d, true));
  for (const char* n : {"settings.json", "instance.json", "autoruns.json", "extensions.json", "hosts.new",
                        "removed-autoruns.log", "user.key", "schedule.json", "scancache.json", "mine.txt"})
    test::writeText(d.dataDir / n, "x");
  test::writeText(d.historyFile, "[]");
  test::writeText(f.dir / "Torvelle" / "Quarantine" / "index.json", "[]");
  test::writeText(d.autostartEntry.parent_path() / "other.desktop", "[Desktop Entry]\n");
  test::writeText(d.menuEntry.parent_path() / "other.desktop", "[Desktop Entry]\n");
  // A history with an addition still waiting for its delayed write: the
  // uninstall closes it before deleting its file, so nothing writes it back.
  SelfDeps withStores = d;
  History history(d.historyFile, Clock::now, std::chrono::hours(1));
  FileResult bad;
  bad.Path = "/home/u/Downloads/x.bat";
  bad.Verdict = "dangerous";
  bad.Score = 90;
  history.add(&bad, "watch");
  withStores.closeStores = [&history] { history.close(); };
  uninstallSelf(withStores);
  history.add(&bad, "watch");
  history.flush();
  for (const char* n : {"settings.json", "autoruns.json", "extensions.json", "hosts.new", "removed-autoruns.log",
                        "user.key", "scancache.json"})
    EXPECT_FALSE(fs::exists(d.dataDir / n)) << n;
  // Until the process ends a second start must find this one.
  EXPECT_TRUE(fs::exists(d.dataDir / "instance.json"));
  EXPECT_FALSE(fs::exists(d.historyFile));
  EXPECT_FALSE(fs::exists(d.autostartEntry));
  EXPECT_FALSE(fs::exists(d.menuEntry));
  for (const fs::path& kept : {d.dataDir / "schedule.json", d.dataDir / "mine.txt", installedExe(d.dataDir),
                               f.dir / "Torvelle" / "Quarantine" / "index.json",
                               d.autostartEntry.parent_path() / "other.desktop",
                               d.menuEntry.parent_path() / "other.desktop"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  removeOwnFiles(d);
  EXPECT_FALSE(fs::exists(d.dataDir / "instance.json"));
}

// The settings store with failing hooks: the switch keeps its old value
// and the failure is the answer.
TEST(SettingsHooks, AFailedEntryKeepsTheSwitchAndIsReported) {
  test::TempDir dir;
  SettingsStore s(dir / "settings.json", dir.path());
  bool menuFails = true, autoFails = true;
  s.setContextMenuHook([&](bool) -> Status {
    if (menuFails) return std::unexpected(Error("open applications: Permission denied"));
    return {};
  });
  s.setAutostartHook([&](bool) -> Status {
    if (autoFails) return std::unexpected(Error::exited(5));
    return {};
  });
  Settings next = s.get();
  next.ContextMenu = false;
  auto menu = s.apply(next);
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error(), "open applications: Permission denied");
  EXPECT_TRUE(s.get().ContextMenu);
  next = s.get();
  next.Autostart = true;
  next.ContextMenu = false;
  next.Notify = false;  // the rest of the change holds
  auto both = s.apply(next);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().exitCode(), 5);  // autostart's error is the one answered
  EXPECT_FALSE(s.get().Autostart);
  EXPECT_TRUE(s.get().ContextMenu);
  EXPECT_FALSE(s.get().Notify);
  menuFails = autoFails = false;
  EXPECT_TRUE(s.apply(next));
  EXPECT_TRUE(s.get().Autostart);
  EXPECT_FALSE(s.get().ContextMenu);
}

}  // namespace
}  // namespace kes
