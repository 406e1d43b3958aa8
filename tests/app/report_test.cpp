// The exported report's exact bytes against golden files, on Windows and
// Linux data, and where it is written.
#include "app/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;

// Golden files are read from the directory named by KES_APP_GOLDEN, so the comparison is byte for
// byte.
std::string golden(const std::string& name) {
  return test::readText(fs::path(KES_APP_GOLDEN) / name);
}

// Builds a std::tm from calendar values: the year is stored minus 1900 and the month counts from
// zero, so at(2026, 12, 16, …) gives tm_year 126 and tm_mon 11; the other fields stay zero.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

std::shared_ptr<FileResult> result(std::string path, std::string verdict, int score,
                                   std::vector<std::string> findings) {
  auto r = std::make_shared<FileResult>();
  r->Path = std::move(path);
  r->Verdict = std::move(verdict);
  r->Score = score;
  // Each finding's code comes from the count before the push, so two findings get "c0" and "c1",
  // each rated "med" with the same Hebrew text.
  for (auto& en : findings) r->Findings.push_back({"med", "c" + std::to_string(r->Findings.size()), "עברית", en, 0, ""});
  return r;
}

ExtInfo ext(std::string name, std::string browser, std::string level, std::string risk) {
  ExtInfo e;
  e.Name = std::move(name);
  e.Browser = std::move(browser);
  e.Level = std::move(level);
  e.RiskEn = std::move(risk);
  e.RiskHe = "עברית";
  return e;
}

// Shared by both scan tests, so the suspicious result reads the same in the Windows and the Linux
// report.
const std::string kPacker = "Packed with a packer (UPX0) — common in malware to hide the code";
const std::string kUnsigned = "No digital signature — can't tell who made it";

TEST(Report, BeforeAnyScanNothingFound) {
  ReportData d;  // default switches, no run, no network record yet
  d.extensions = {ext("Docs", "Chrome", "ok", "")};
  EXPECT_EQ(reportText(d, at(2026, 12, 16, 7, 5, 9)), golden("report_empty.txt"));
  // Seconds are dropped and fields are zero-padded: 07:05:09 gives "_0705", and 2 January gives
  // "01-02".
  EXPECT_EQ(reportFileName(at(2026, 12, 16, 7, 5, 9)), "Kestrane-Report-2026-12-16_0705.txt");
  EXPECT_EQ(reportFileName(at(2026, 1, 2, 23, 59, 0)), "Kestrane-Report-2026-01-02_2359.txt");
}

TEST(Report, WindowsDataEverySection) {
  ReportData d;
  d.conf.Protect = false;
  d.conf.NetGuard = false;
  d.conf.USBScan = false;
  d.conf.Schedule = "daily";
  d.scanned = 1234;
  d.results = {result("C:\\Users\\dan\\AppData\\Roaming\\upd.ps1", "dangerous", 60,
                      {"Downloads and runs code from the internet"}),
               result("C:\\Users\\dan\\Downloads\\cheat loader.exe", "suspicious", 19, {kPacker, kUnsigned})};
  d.ports = {{3389, "0.0.0.0", 4, "svchost.exe", "עברית", "Remote Desktop (RDP) — a common way in for attackers", true},
             {445, "0.0.0.0", 4, "System", "עברית", "SMB file sharing — exposed to the network", false}};
  d.extensions = {ext("Free VPN Pro", "Chrome", "danger", "Reads and changes all your data on every site, Reads cookies"),
                  ext("Tab Saver", "Edge", "warn", "Sees your browsing history"), ext("Docs", "Chrome", "ok", "")};
  Autorun fresh;
  fresh.Kind = "reg";
  fresh.Name = "Updater";
  fresh.Cmd = "\"C:\\Users\\dan\\AppData\\Roaming\\upd.exe\" /silent";
  fresh.New = true;
  // Copies the new entry and changes only Name and New, so both autoruns share Kind and Cmd.
  Autorun seen = fresh;
  seen.Name = "OneDrive";
  seen.New = false;
  d.autoruns = {seen, fresh};
  d.defKnown = true;
  d.defRealtime = false;
  // The second threat is all empty and false, to show how the report writes a blank entry.
  d.defThreats = {{"Trojan:Win32/Wacatac.B!ml", "2026-01-02T20:15:00", true, "C:\\x.exe"}, {"", "", false, ""}};
  EXPECT_EQ(reportText(d, at(2026, 1, 2, 23, 59, 0)), golden("report_windows.txt"));
}

TEST(Report, LinuxDataOkExtensionsLeaveNoSection) {
  ReportData d;
  d.conf.Defender = false;
  d.conf.Schedule = "";
  d.scanned = 87;
  d.results = {result("/home/dan/Downloads/cheat loader.exe", "suspicious", 19, {kPacker, kUnsigned})};
  d.ports = {{5900, "::", 812, "x11vnc", "עברית", "VNC remote desktop — remote control of this PC", false}};
  d.extensions = {ext("uBlock Origin", "Chromium", "ok", "")};
  Autorun a;
  a.Kind = "startup";
  a.Name = "miner.desktop";
  a.Cmd = "/home/dan/.cache/x/miner --quiet";
  a.New = true;
  d.autoruns = {a};
  EXPECT_EQ(reportText(d, at(2026, 7, 4, 0, 0, 7)), golden("report_linux.txt"));
}

TEST(Report, WrittenWholeReadableByAllAndReplacedWithinTheMinute) {
  test::TempDir dir;
  ReportData d;
  auto first = writeReport(d, at(2026, 12, 16, 7, 5, 9), dir.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, dir / "Kestrane-Report-2026-12-16_0705.txt");
  d.scanned = 5;
  // Written 31 seconds later in the same minute, it gets the same name and replaces the first
  // file.
  auto second = writeReport(d, at(2026, 12, 16, 7, 5, 40), dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  const std::string text = test::readText(*first);
  // The file holds the second write's count, so the replacement took effect.
  EXPECT_NE(text.find("Last scan: 5 file(s)"), std::string::npos);
  // Every line ends with CR LF.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // Compares only the permission bits: owner read/write, all others read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  std::size_t n = 0;
  // Counts regular files only; exactly one means no temporary file was left beside the report.
  for (auto& e : fs::directory_iterator(dir.path())) n += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(n, 1u);

  // A folder that does not exist must give an error that carries text.
  auto bad = writeReport(d, at(2026, 12, 16, 7, 5, 9), dir / "no" / "such");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text().empty());
}

// With only USERPROFILE set, the profile itself is used; OneDrive\Desktop wins once it exists, and
// a plain Desktop wins over both.
TEST(DesktopDir, WindowsRuleDesktopThenOneDriveThenProfile) {
  test::TempDir dir;
  test::ScopedEnv profile{"USERPROFILE", dir.path().string()};
  EXPECT_EQ(platform::desktopDir(), dir.path());
  fs::create_directories(dir / "OneDrive" / "Desktop");
  EXPECT_EQ(platform::desktopDir(), dir / "OneDrive" / "Desktop");
  fs::create_directories(dir / "Desktop");
  EXPECT_EQ(platform::desktopDir(), dir / "Desktop");
}

TEST(DesktopDir, LinuxRuleUserDirsThenDesktopThenHome) {
  test::TempDir dir;
  // USERPROFILE is set empty so that the Linux rule applies.
  test::ScopedEnv noProfile{"USERPROFILE", ""};
  test::ScopedEnv home{"HOME", dir.path().string()};
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
  EXPECT_EQ(platform::desktopDir(), dir.path());
  fs::create_directories(dir / "Desktop");
  EXPECT_EQ(platform::desktopDir(), dir / "Desktop");
  // Named but missing: the next rule holds.
  test::writeText(dir / "cfg" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(platform::desktopDir(), dir / "Desktop");
  fs::create_directories(dir / "Schreibtisch");
  EXPECT_EQ(platform::desktopDir(), dir / "Schreibtisch");
}

TEST(DesktopDir, UserDirsText) {
  const fs::path home = "/home/dan";
  struct Case {
    std::string text;
    std::optional<fs::path> want;
  };
  // $HOME is expanded, and a trailing slash or a bare $HOME gives home; an escaped quote is kept
  // and the last matching line wins. Relative, unquoted or unclosed values, a different key or
  // empty text give no answer.
  const Case cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
       fs::path("/home/dan/Bureau")},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home},
      {"XDG_DESKTOP_DIR=\"$HOME\"", home},
      {"XDG_DESKTOP_DIR=\"/srv/desk top\"\n", fs::path("/srv/desk top")},
      {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", fs::path("/home/dan/a\"b")},
      {"XDG_DESKTOP_DIR=\"$HOME/one\"\nXDG_DESKTOP_DIR=\"$HOME/two\"\n", fs::path("/home/dan/two")},
      {"XDG_DESKTOP_DIR=\"relative/desk\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/unclosed\n", std::nullopt},
      {"XDG_DESKTOP_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::userDirsDesktop(c.text, home), c.want) << c.text;
}

}  // namespace
}  // namespace kes
