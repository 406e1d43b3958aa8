/*
 * Tests the PowerShell helpers by putting a shell script named powershell first on PATH, so each
 * call runs that script instead. The script records or prints the arguments it gets, and the test
 * compares them with the expected text. psQuote wraps text in single quotes and doubles each
 * single-quote character. ps adds fixed flags and a UTF-8 output prefix. runElevated quotes the
 * command once more inside a Start-Process call, and a nonzero exit becomes an error string.
 */
#include "core/cmd.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/status.h"
#include "tests/support/tempdir.h"

namespace kes {
using test::failureOf;
using namespace std::chrono_literals;

TEST(PsQuote, DoublesEveryQuoteCharacter) {
  EXPECT_EQ(psQuote("plain"), "'plain'");
  EXPECT_EQ(psQuote(""), "''");
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  // U+2018, U+2019, U+201A, U+201B each doubled; U+201C (a double quote) is not.
  EXPECT_EQ(psQuote("a\u2018b\u2019c\u201Ad\u201Be\u201Cf"),
            "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be\u201Cf'");
  // Inside single quotes PowerShell does not expand $(...), backticks or double quotes, so they
  // pass through unchanged.
  EXPECT_EQ(psQuote("$(rm x) `n \"q\""), "'$(rm x) `n \"q\"'");
}

TEST(Powershell, RunsWithTheFixedArguments) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  // The fake prints each argument on its own line and then non-ASCII text, which checks that UTF-8
  // output reaches r.out intact.
  test::writeScript(bin.path(), "powershell",
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\nprintf 'שלום'\n");
  auto r = ps(5s, "Get-Thing");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out,
            "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n"
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Get-Thing\nשלום");
}

TEST(Powershell, ElevatedScriptNestsTheQuotingLevels) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  // shift 5 drops the five fixed flags, so $1 is the command string, which is saved in script.txt
  // beside the script.
  test::writeScript(bin.path(), "powershell",
                    "shift 5\nprintf '%s' \"$1\" > \"${0%/*}/script.txt\"\nexit 0\n");
  // o'neil is doubled to o''neil here, then doubled again to o''''neil once the whole command is
  // quoted inside -ArgumentList.
  const std::string inner = "Remove-Item -LiteralPath " + psQuote("C:\\Users\\o'neil\\x.exe") + " -Force";
  EXPECT_EQ(inner, "Remove-Item -LiteralPath 'C:\\Users\\o''neil\\x.exe' -Force");
  EXPECT_FALSE(failureOf(runElevated(inner)).has_value());
  EXPECT_EQ(test::readText(bin / "script.txt"),
            "[Console]::OutputEncoding=[Text.Encoding]::UTF8;"
            "$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
            "-ArgumentList '-NoProfile','-NonInteractive','-Command',"
            "'Remove-Item -LiteralPath ''C:\\Users\\o''''neil\\x.exe'' -Force'; exit $p.ExitCode");
}

TEST(Powershell, ElevationErrorsComeBack) {
  test::TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string());
  // A nonzero exit from the elevated run comes back as the error text with its status number.
  test::writeScript(bin.path(), "powershell", "exit 5\n");
  EXPECT_EQ(failureOf(runElevated("x")), "exit status 5");
}

}  // namespace kes
