/*
 * Tests how a one-file Defender scan is run and read. parseDefenderScan turns the tool's output
 * and exit status into a threat name plus a validity flag. applyDefender turns that answer into
 * findings and a verdict on a FileResult, and defenderScan runs the scanner that mpCmdRun finds.
 * FakeScanner puts a shell script named like the scanner under a temporary ProgramFiles, so the
 * real arguments and exit codes can be checked off Windows.
 */
#include "hygiene/defender.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace kes {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(DefenderParse, NameLineExitStatusAndValidity) {
  struct Case {
    const char* out;
    std::optional<Error> err;
    DefenderAnswer want;
  };
  // Validity is true with no error or with exit 2, and false for other exits and for failing to
  // run. The name comes from the first line whose label before the colon is Threat, in any case
  // and trimmed. When exit 2 gives no such line, the name falls back to Threat.
  const Case cases[] = {
      // The listing MpCmdRun prints after a detection.
      {"Scan starting...\nScan finished.\nScanning C:\\x.exe found 1 threats.\n\n"
       "----------------------------- Threat information ------------------------------\n"
       "Threat                  : Virus:DOS/EICAR_Test_File\r\n"
       "Resources               : 1 total\n",
       Error::exited(2), {"Virus:DOS/EICAR_Test_File", true}},
      {"THREAT:Trojan:Win32/Fake  \n", std::nullopt, {"Trojan:Win32/Fake", true}},
      {"threat : first\nThreat: second\n", std::nullopt, {"first", true}},
      // Detected, but the name line is missing.
      {"found 1 threats.\n", Error::exited(2), {"Threat", true}},
      {"Scan finished.\n", std::nullopt, {"", true}},
      {"", Error::exited(1), {"", false}},
      {"", Error::exited(5), {"", false}},
      // The code decides, not the text: 20 is not 2.
      {"", Error::exited(20), {"", false}},
      {"", Error("MpCmdRun.exe: not found"), {"", false}},
      // "Threats:" is a count, not a name.
      {"Threats: 0\n", std::nullopt, {"", true}},
  };
  for (const auto& c : cases) {
    CmdResult r{c.out, c.err};
    EXPECT_EQ(parseDefenderScan(r), c.want) << c.out;
  }
}

TEST(DefenderOpinion, AddsFindingsAndRecomputesTheVerdict) {
  FileResult r;
  r.Path = "/x/a.exe";
  // An invalid answer adds nothing.
  applyDefender(r, {"", false});
  EXPECT_TRUE(r.Findings.empty());

  // A valid answer without a name adds an info finding and leaves the verdict clean.
  applyDefender(r, {"", true});
  ASSERT_NE(r.find("defender_clean"), nullptr);
  EXPECT_EQ(r.find("defender_clean")->Sev, "info");
  EXPECT_EQ(r.find("defender_clean")->En, "Windows Defender checked and found no known malware");
  EXPECT_EQ(r.Verdict, "clean");

  FileResult t;
  // A named threat adds a critical finding and sets the score to 100 and the verdict to dangerous.
  applyDefender(t, {"Trojan:Win32/Wacatac", true});
  const Finding* f = t.find("defender");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Sev, "critical");
  EXPECT_EQ(f->He, "Windows Defender זיהה: Trojan:Win32/Wacatac");
  EXPECT_EQ(f->En, "Windows Defender detected: Trojan:Win32/Wacatac");
  EXPECT_EQ(t.Verdict, "dangerous");
  EXPECT_EQ(t.Score, 100);
}

// A scanner under a temporary ProgramFiles that logs its arguments, prints
// `out` and exits with `code`.
struct FakeScanner {
  TempDir pf;
  // Members are built in declaration order, so pf exists before env points ProgramFiles at it.
  ScopedEnv env{"ProgramFiles", pf.path().string()};
  fs::path log = pf / "args.log";

  void install(const std::string& out, int code) {
    test::writeText(pf / "out.txt", out);
    // The script appends each argument on its own line to args.log, prints out.txt and exits with
    // code, so one run checks both the call and the parsing.
    test::writeScript(pf.path() / "Windows Defender", "MpCmdRun.exe",
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                          "'\n/bin/cat '" + (pf / "out.txt").string() + "'\nexit " +
                          std::to_string(code) + "\n");
  }
};

TEST(DefenderScan, RunsTheScannerForOneFileAndReadsItsAnswer) {
  FakeScanner s;
  // Before install no scanner file exists, so the path is empty and the answer is invalid.
  EXPECT_TRUE(mpCmdRun().empty());
  EXPECT_EQ(defenderScan("/home/u/Downloads/a b.exe"), (DefenderAnswer{"", false}));

  s.install("Threat                  : Trojan:Script/Wacatac.B!ml\n", 2);
  EXPECT_EQ(mpCmdRun(), s.pf.path() / "Windows Defender" / "MpCmdRun.exe");
  EXPECT_EQ(defenderScan("/home/u/Downloads/a b.exe"),
            (DefenderAnswer{"Trojan:Script/Wacatac.B!ml", true}));
  // The path with a space reaches the scanner as one argument after -File.
  EXPECT_EQ(test::readText(s.log),
            "-Scan\n-ScanType\n3\n-File\n/home/u/Downloads/a b.exe\n-DisableRemediation\n");

  s.install("Scan finished.\n", 0);
  EXPECT_EQ(defenderScan("/x.exe"), (DefenderAnswer{"", true}));
  s.install("", 2);
  // Exit 2 with no output still counts as a detection named Threat, while exit 7 is invalid.
  EXPECT_EQ(defenderScan("/x.exe"), (DefenderAnswer{"Threat", true}));
  s.install("", 7);
  EXPECT_EQ(defenderScan("/x.exe"), (DefenderAnswer{"", false}));
}

TEST(DefenderScan, WithoutProgramFilesThereIsNoScanner) {
  // An empty ProgramFiles leaves no scanner, and defenderOpinion then adds no findings.
  ScopedEnv env("ProgramFiles", "");
  EXPECT_TRUE(mpCmdRun().empty());
  FileResult r;
  r.Path = "/x.exe";
  defenderOpinion(r);
  EXPECT_TRUE(r.Findings.empty());
}

}  // namespace
}  // namespace kes
