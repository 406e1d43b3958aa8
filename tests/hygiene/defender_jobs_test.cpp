/*
 * Tests parsing of Defender threat-history JSON and the DefenderJobs runner that starts quick,
 * full and update jobs in the background. Gate stands in for the command runner: each run call
 * records its command line, then blocks until release opens the gate. The after hook counts
 * finished jobs, so waitIdle can tell when a job has ended. The tests check job arguments and time
 * limits, the busy answer while a job runs, how exit codes become the last result, and the
 * elevated fallback for updates.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "hygiene/defender.h"
#include "tests/support/status.h"

namespace kes {
using test::failureOf;
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DefenderThreats, ListsBareObjectsAndPrefixes) {
  // Empty, blank, non-JSON and truncated input all give an empty list rather than an error.
  EXPECT_TRUE(parseDefenderThreats("").empty());
  EXPECT_TRUE(parseDefenderThreats("  \r\n").empty());
  EXPECT_TRUE(parseDefenderThreats("not json").empty());
  EXPECT_TRUE(parseDefenderThreats("[{\"name\":").empty());
  // A single object not wrapped in an array is accepted, and each resource loses its prefix up to
  // and including the underscore.
  auto one = parseDefenderThreats(
      "{\"name\":\"Trojan:Win32/X\",\"time\":\"2026-12-16T03:20:00\",\"ok\":true,"
      "\"res\":\"containerfile:_C:\\\\a.zip; file:_C:\\\\a.zip->b.exe\"}\r\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (DefThreat{"Trojan:Win32/X", "2026-12-16T03:20:00", true, "C:\\a.zip; C:\\a.zip->b.exe"}));
  // A null name becomes empty, and an object with only a name still counts.
  auto two = parseDefenderThreats("[{\"name\":null,\"time\":\"t\",\"ok\":false,\"res\":\"\"},{\"name\":\"B\"}]");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Name, "");
  EXPECT_EQ(two[1].Name, "B");
}

TEST(DefenderJobs, ArgumentsAndTimeOutsByKind) {
  EXPECT_EQ(defenderJobArgs("quick"), (std::vector<std::string>{"-Scan", "-ScanType", "1"}));
  EXPECT_EQ(defenderJobArgs("full"), (std::vector<std::string>{"-Scan", "-ScanType", "2"}));
  EXPECT_EQ(defenderJobArgs("update"), (std::vector<std::string>{"-SignatureUpdate"}));
  EXPECT_EQ(defenderJobTimeout("quick"), 2h);
  EXPECT_EQ(defenderJobTimeout("full"), 12h);
  EXPECT_EQ(defenderJobTimeout("update"), 10min);
}

// A job runner the test releases by hand, recording what it was asked.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Stays false until release, which keeps every run call waiting.
  bool open = false;
  // Count of after-hook calls, which waitIdle treats as the end of a job.
  int afters = 0;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> elevated;
  CmdResult answer;

  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

DefenderJobs::Deps gated(Gate& g, EventLog* events) {
  DefenderJobs::Deps d;
  d.scanner = [] { return fs::path("/x/MpCmdRun.exe"); };
  d.run = [&g](std::chrono::milliseconds, const std::string& prog, const std::vector<std::string>& args) {
    std::unique_lock l(g.mu);
    auto call = args;
    call.insert(call.begin(), prog);
    g.calls.push_back(call);
    // The call is logged before the wait, which releases the mutex while blocked so release can
    // take it.
    g.cv.wait(l, [&] { return g.open; });
    return g.answer;
  };
  d.elevated = [&g](std::string_view s) -> Status {
    std::lock_guard l(g.mu);
    g.elevated.emplace_back(s);
    return {};
  };
  d.events = events;
  d.after = [&g] {
    std::lock_guard l(g.mu);
    ++g.afters;
    g.cv.notify_all();
  };
  return d;
}

void waitIdle(DefenderJobs& jobs, Gate& g) {
  std::unique_lock l(g.mu);
  // Waits up to ten seconds for the after hook. ASSERT in a void helper only returns from the
  // helper, so a timeout ends the wait without aborting the test body.
  ASSERT_TRUE(g.cv.wait_for(l, 10s, [&] { return g.afters > 0; })) << "the job never ended";
  l.unlock();
  EXPECT_EQ(jobs.state().job, "");
}

TEST(DefenderJobs, ExitTwoIsOkWithOneAlertAndASecondJobIsBusy) {
  EventLog events([](const std::string&, const std::string&) {}, [] { return false; });
  Gate g;
  // Exit 2 counts as success with a detection: the job ends ok and logs one critical file event
  // with no path.
  g.answer = CmdResult{"", Error::exited(2)};
  DefenderJobs jobs(gated(g, &events));
  EXPECT_EQ(failureOf(jobs.start("quick")), std::nullopt);
  EXPECT_EQ(jobs.state().job, "quick");
  // The first job is still blocked in run, so a second start is refused with busy.
  EXPECT_EQ(failureOf(jobs.start("full")), std::optional<std::string>("busy"));
  g.release();
  waitIdle(jobs, g);
  EXPECT_EQ(jobs.state().last, "ok");
  EXPECT_EQ(g.calls, (std::vector<std::vector<std::string>>{{"/x/MpCmdRun.exe", "-Scan", "-ScanType", "1"}}));
  auto log = events.snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Kind, "file");
  EXPECT_EQ(log[0].Sev, "critical");
  EXPECT_EQ(log[0].En, "Windows Defender found a threat during the scan — details in the Real-time protection tab");
  EXPECT_EQ(log[0].Path, "");
}

TEST(DefenderJobs, FailedUpdateFallsBackElevatedAndOtherFailuresFail) {
  EventLog events([](const std::string&, const std::string&) {}, [] { return false; });
  {
    Gate g;
    // Exit 5 on an update brings in the elevated fallback, whose empty Status makes the job ok.
    g.answer = CmdResult{"", Error::exited(5)};
    // Opened before start, so run returns at once.
    g.release();
    DefenderJobs jobs(gated(g, &events));
    ASSERT_EQ(failureOf(jobs.start("update")), std::nullopt);
    waitIdle(jobs, g);
    EXPECT_EQ(g.elevated, (std::vector<std::string>{"Update-MpSignature"}));
    EXPECT_EQ(jobs.state().last, "ok");  // the elevated attempt's result counts
  }
  {
    Gate g;
    g.answer = CmdResult{"", Error::exited(5)};
    g.release();
    DefenderJobs jobs(gated(g, &events));
    ASSERT_EQ(failureOf(jobs.start("full")), std::nullopt);
    waitIdle(jobs, g);
    // The same exit on a full scan fails without trying elevation.
    EXPECT_TRUE(g.elevated.empty());
    EXPECT_EQ(jobs.state().last, "fail");
  }
  // Neither failed run added an event.
  EXPECT_TRUE(events.snapshot().empty());
  DefenderJobs::Deps noScanner;
  // An empty scanner path makes start fail at once.
  noScanner.scanner = [] { return fs::path{}; };
  DefenderJobs none(noScanner);
  EXPECT_EQ(failureOf(none.start("quick")), std::optional<std::string>("defender not found"));
}

}  // namespace
}  // namespace kes
