/*
 * Tests the autorun collector. The collector pulls the program path out of a command line, parses
 * reg query and schtasks CSV output, and reads desktop entries, unit files and startup folders. It
 * also keeps a baseline of known entries. Parsers get literal tool output and their Autorun
 * records are checked field by field, while file-bound helpers run inside a TempDir with
 * environment values set by ScopedEnv. The store test relies on call order, since each update is
 * compared with the baseline that earlier updates and approve wrote.
 */
#include "hygiene/autoruns.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::writeText;

TEST(Autoruns, ExeFromCmdTable) {
  // Fixed values make the expanded paths in the table exact, and the third variable is given an
  // empty value so the unset-variable case has a known name to expand.
  ScopedEnv pf("ProgramFiles", "C:\\Program Files");
  ScopedEnv app("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  ScopedEnv unset("KES_NOT_SET_ANYWHERE", "");
  struct Case {
    const char* cmd;
    const char* want;
  };
  // Rows cover quoted paths followed by arguments, leading spaces, an upper-case extension, and
  // %VAR%, ${VAR} and $VAR expansion. Neither rundll32 command yields a target. Among extensions
  // only .dll gives empty, while .js, .ps1, .scr, .com and .lnk are kept. The last row shows the
  // match stops at the first place an extension ends, not the longest path.
  const Case cases[] = {
      {"\"C:\\Program Files\\App\\app.exe\" --minimized", "C:\\Program Files\\App\\app.exe"},
      {"C:\\Tools\\run.exe /quiet", "C:\\Tools\\run.exe"},
      {"  c:\\x\\y.EXE", "c:\\x\\y.EXE"},
      {"%APPDATA%\\job\\start.bat", "C:\\Users\\u\\AppData\\Roaming\\job\\start.bat"},
      {"${ProgramFiles}\\A\\b.cmd x", "C:\\Program Files\\A\\b.cmd"},
      {"$ProgramFiles\\A\\b.vbs", "C:\\Program Files\\A\\b.vbs"},
      // An unset variable becomes empty, leaving no drive: no target.
      {"%KES_NOT_SET_ANYWHERE%\\a.exe", ""},
      {"rundll32 shell32.dll,Control_RunDLL", ""},
      {"rundll32.exe C:\\x\\y.dll,Entry", ""},
      {"C:\\s\\a.js", "C:\\s\\a.js"},
      {"C:\\s\\a.ps1", "C:\\s\\a.ps1"},
      {"C:\\s\\a.scr", "C:\\s\\a.scr"},
      {"C:\\s\\a.com", "C:\\s\\a.com"},
      {"C:\\s\\a.lnk", "C:\\s\\a.lnk"},
      {"C:\\s\\a.dll", ""},
      // The shortest path that ends in an extension.
      {"C:\\a.exe.bak\\b.exe", "C:\\a.exe"},
  };
  // The command is streamed on failure so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(exeFromCmd(c.cmd), c.want) << c.cmd;
  // A quoted POSIX absolute path is checked only on non-Windows builds.
  if (!platform::kWindows) {
    EXPECT_EQ(exeFromCmd("\"/opt/x/run.exe\" -a"), "/opt/x/run.exe");
  }
}

TEST(Autoruns, RegQueryValuesWithoutTheDefault) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Mimics reg query output: a blank line, the key header, then indented lines whose name, type
  // and data are split by runs of spaces. The two parenthesised default-value lines and the line
  // with no type give nothing, leaving three items.
  const std::string out =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
      "    (Default)    REG_SZ    C:\\d.exe\r\n"
      "    (ברירת מחדל)    REG_SZ    C:\\h.exe\r\n"
      "    My App    REG_SZ    \"C:\\Program Files\\My App\\my.exe\" -s\r\n"
      "    Empty    REG_SZ    \r\n"
      "    Odd  Name    REG_EXPAND_SZ    %SystemRoot%\\x.exe\r\n"
      "not a value line\r\n";
  const auto items = parseRegQuery(out, key);
  ASSERT_EQ(items.size(), 3u);
  // Key joins the kind, the key as passed in (not the expanded header) and the value name with
  // '|'.
  EXPECT_EQ(items[0].Key, "reg|" + key + "|My App");
  EXPECT_EQ(items[0].Cmd, "\"C:\\Program Files\\My App\\my.exe\" -s");
  EXPECT_EQ(items[0].Target, "C:\\Program Files\\My App\\my.exe");
  // User follows the hive of the passed key: HKCU gives true here and HKLM gives false below.
  EXPECT_TRUE(items[0].User);
  EXPECT_EQ(items[0].Kind, "reg");
  EXPECT_EQ(items[0].Loc, key);
  EXPECT_EQ(items[1].Name, "Empty");
  // A value with no data still yields an item, with an empty Cmd.
  EXPECT_EQ(items[1].Cmd, "");
  EXPECT_EQ(items[2].Name, "Odd  Name");  // the name runs to the gap before the type
  EXPECT_FALSE(parseRegQuery(out, "HKLM\\Software\\x")[0].User);
}

TEST(Autoruns, SchtasksSkipRulesAndLenientQuotes) {
  // Rows expected to be dropped are the header, a task under \Microsoft\, the second \Updater row
  // (the first wins), a COM handler action, an all-space command and a row with too few columns.
  // The \Updater field has undoubled inner quotes that must be kept rather than ending the field
  // early.
  const std::string out =
      "\xEF\xBB\xBF"
      "\"HostName\",\"TaskName\",\"Next\",\"Status\",\"Logon\",\"Last\",\"Result\",\"Author\",\"Task To Run\"\r\n"
      "\"PC\",\"\\Microsoft\\Windows\\Defrag\",\"\",\"\",\"\",\"\",\"\",\"\",\"C:\\w\\defrag.exe\"\r\n"
      "\"PC\",\"\\Updater\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"C:\\Prog\\up.exe\" /c\"\r\n"
      "\"PC\",\"\\Updater\",\"\",\"\",\"\",\"\",\"\",\"\",\"C:\\other.exe\"\r\n"
      "\"PC\",\"\\Com\",\"\",\"\",\"\",\"\",\"\",\"\",\"COM handler\"\r\n"
      "\"PC\",\"\\NoCmd\",\"\",\"\",\"\",\"\",\"\",\"\",\"  \"\r\n"
      "\"PC\",\"\\Short\",\"\",\"\"\r\n"
      "PC,\\Bare,a,b,c,d,e,f,C:\\bare\\say\"hi\".exe\r\n";
  const auto items = parseSchtasksCSV(out);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Key, "task|\\Updater");
  EXPECT_EQ(items[0].Cmd, "\"C:\\Prog\\up.exe\" /c");
  EXPECT_EQ(items[0].Target, "C:\\Prog\\up.exe");
  EXPECT_EQ(items[0].Loc, "Task Scheduler");
  // Scheduled tasks are never per-user and share one fixed location label.
  EXPECT_FALSE(items[0].User);
  // An unquoted row is split on plain commas and keeps its stray quotes in the command.
  EXPECT_EQ(items[1].Name, "\\Bare");
  EXPECT_EQ(items[1].Cmd, "C:\\bare\\say\"hi\".exe");
}

TEST(Autoruns, DesktopEntriesAndUnitFiles) {
  // Only Exec in the [Desktop Entry] group counts, so the one under the action group is ignored.
  // Field codes such as %U and %f are removed together with the spaces before them.
  auto d = parseDesktopEntry(
      "[Desktop Entry]\nType=Application\nExec=/opt/sync/bin/sync --start %U %f\n"
      "[Desktop Action New]\nExec=/other %u\n");
  EXPECT_EQ(d.exec, "/opt/sync/bin/sync --start");
  EXPECT_FALSE(d.hidden);
  EXPECT_TRUE(parseDesktopEntry("[Desktop Entry]\nExec=x\nHidden=true\n").hidden);
  // %% is an escaped percent sign and becomes one %.
  EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nExec=printf 100%%\n").exec, "printf 100%");
  // The leading '-' on ExecStart is removed from the returned command.
  EXPECT_EQ(unitExecStart("[Unit]\nDescription=x\n[Service]\nExecStart=-/usr/bin/agent --run\n"),
            "/usr/bin/agent --run");

  TempDir t;
  writeText(t / "bin/agent", "#!/bin/sh\n");
  // PATH lists a missing directory first, so the lookup must pass over it to find the script in
  // the temp bin folder.
  ScopedEnv path("PATH", "/nonexistent:" + (t / "bin").string());
  EXPECT_EQ(programOf("agent --x"), (t / "bin/agent").string());
  // env and the NAME=value words after it are skipped to reach the program word.
  EXPECT_EQ(programOf("env A=1 B=2 agent"), (t / "bin/agent").string());
  // A single-quoted absolute path is unquoted and returned.
  EXPECT_EQ(programOf("'" + (t / "bin/agent").string() + "' -q"), (t / "bin/agent").string());
  // A program not found on PATH gives an empty string.
  EXPECT_EQ(programOf("missing-program"), "");
}

TEST(Autoruns, StartupFoldersWindowsAndXdg) {
  TempDir t;
  writeText(t / "win/app.lnk", "L");
  writeText(t / "win/Desktop.INI", "[x]");
  fs::create_directories(t / "win/sub");
  // Going by both calls, the second field becomes each entry's User value. Desktop.INI (matched
  // whatever its case) and the subfolder are skipped, leaving the .lnk, whose Target is the link
  // file itself.
  auto win = startupEntries({t / "win", true, false});
  ASSERT_EQ(win.size(), 1u);
  EXPECT_EQ(win[0].Key, "startup|" + (t / "win/app.lnk").string());
  EXPECT_EQ(win[0].Target, (t / "win/app.lnk").string());
  EXPECT_TRUE(win[0].User);

  writeText(t / "bin/tray", "#!/bin/sh\n");
  // The trailing %U is stripped from Cmd and the program path becomes Target. The hidden entry and
  // the non-.desktop file are left out, so one entry remains.
  writeText(t / "xdg/tray.desktop", "[Desktop Entry]\nExec=" + (t / "bin/tray").string() + " %U\n");
  writeText(t / "xdg/off.desktop", "[Desktop Entry]\nExec=/bin/true\nHidden=true\n");
  writeText(t / "xdg/readme.txt", "not an entry");
  auto xdg = startupEntries({t / "xdg", false, true});
  ASSERT_EQ(xdg.size(), 1u);
  EXPECT_EQ(xdg[0].Name, "tray.desktop");
  EXPECT_EQ(xdg[0].Cmd, (t / "bin/tray").string());
  EXPECT_EQ(xdg[0].Target, (t / "bin/tray").string());
  EXPECT_FALSE(xdg[0].User);
}

TEST(Autoruns, BaselineNewEntriesReportedOnceAndApproval) {
  TempDir t;
  AutorunStore store(t.path());
  // Entries differ only by key, which is all the store compares against its baseline.
  auto entry = [](std::string key) {
    Autorun a;
    a.Key = std::move(key);
    a.Kind = "reg";
    return a;
  };
  // First run: no baseline, nothing new, every key written sorted.
  EXPECT_TRUE(store.update({entry("b"), entry("a")}).empty());
  // The baseline file is a compact JSON array of the keys in sorted order.
  EXPECT_EQ(test::readText(store.baselineFile()), "[\"a\",\"b\"]");
  for (const auto& a : store.snapshot()) EXPECT_FALSE(a.New);

  // c is missing from the baseline, so it is returned as fresh.
  auto fresh = store.update({entry("a"), entry("b"), entry("c")});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].Key, "c");
  store.setRisk("c", "suspicious");
  // Reported once; still new, its risk carried over.
  EXPECT_TRUE(store.update({entry("a"), entry("b"), entry("c")}).empty());
  auto c = store.find("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->New);
  EXPECT_EQ(c->Risk, "suspicious");

  // Approving writes the key into the baseline file and clears New, so later updates treat c as
  // known.
  store.approve("c");
  EXPECT_FALSE(store.find("c")->New);
  EXPECT_EQ(test::readText(store.baselineFile()), "[\"a\",\"b\",\"c\"]");
  EXPECT_FALSE(store.find("zzz"));

  // A baseline that is not a list of texts counts as empty: all new.
  writeText(store.baselineFile(), "[1,2]");
  ASSERT_EQ(store.update({entry("a")}).size(), 1u);
  EXPECT_TRUE(store.find("a")->New);
  // The same key is not reported by a second update, even though the baseline file was not a valid
  // list.
  EXPECT_TRUE(store.update({entry("a")}).empty());
}

TEST(Autoruns, DisableCommandsQuoteOutsideText) {
  Autorun a;
  a.Loc = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  a.Name = "it's";
  // The argument-list form passes the name unchanged, since no shell parses it.
  EXPECT_EQ(regDeleteArgs(a), (std::vector<std::string>{"delete", a.Loc, "/v", "it's", "/f"}));
  // The script form wraps each value in single quotes and doubles any apostrophe inside, so it's
  // becomes 'it''s'.
  EXPECT_EQ(regDeleteScript(a), "reg delete '" + a.Loc + "' /v 'it''s' /f");
  // The multi-byte sequence in this name is expected doubled in the script, just as the apostrophe
  // was above.
  a.Name = "\\Task \xE2\x80\x99x";
  EXPECT_EQ(taskDisableScript(a), "schtasks /Change /TN '\\Task \xE2\x80\x99\xE2\x80\x99x' /Disable");
}

}  // namespace
}  // namespace kes
