// The idle watchdog's decisions, the dashboard's score, and the shell's
// questions to the stores that hold reported paths.
#include <gtest/gtest.h>

#include "app/routes.h"
#include "app/score.h"
#include "app/watchdog.h"
#include "tests/support/tempdir.h"

namespace kes {
using namespace std::chrono_literals;

TEST(Watchdog, NoticeOnceAndExitWithoutProtection) {
  // A fixed instant, so every deadline below is checked as an offset from t0.
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'800'000'000));
  Activity act(t0);
  IdleWatchdog wd;
  Settings keep;  // background with protection: stays alive
  act.touch(t0);
  auto d = wd.pass(t0 + 10s, act, keep);
  EXPECT_FALSE(d.notify);
  EXPECT_TRUE(act.pageActive());
  // After 21 s without a touch the notice fires, but 10 s was not enough. Background with
  // protection on means no exit, and the notice also marks the page inactive.
  d = wd.pass(t0 + 21s, act, keep);
  EXPECT_TRUE(d.notify);
  EXPECT_FALSE(d.exit);
  EXPECT_FALSE(act.pageActive());
  act.touch(t0 + 30s);
  EXPECT_FALSE(wd.pass(t0 + 60s, act, keep).notify);  // only once per process
  EXPECT_FALSE(wd.pass(t0 + 10000s, act, keep).exit);

  // With Background off, a fresh Activity exits at 181 s of quiet but not at 180 s, so the limit
  // lies between the two.
  Settings noKeep = keep;
  noKeep.Background = false;
  IdleWatchdog wd2;
  Activity fresh(t0);
  EXPECT_FALSE(wd2.pass(t0 + 180s, fresh, noKeep).exit);
  EXPECT_TRUE(wd2.pass(t0 + 181s, fresh, noKeep).exit);
  EXPECT_FALSE(wd2.pass(t0 + 181s, fresh, noKeep).notify);  // the page was never used

  // Background stays on here, yet with every protection off the process still exits at 181 s, so
  // Background alone keeps nothing alive.
  Settings allOff = keep;
  allOff.Protect = allOff.Stealer = allOff.NetGuard = false;
  IdleWatchdog wd3;
  EXPECT_TRUE(wd3.pass(t0 + 181s, fresh, allOff).exit);
}

TEST(Score, Conditions) {
  Settings conf;
  NetFacts net;
  auto s = securityScore(conf, net, false);
  EXPECT_EQ(s.score, 90);
  EXPECT_EQ(s.todo, (std::vector<std::string>{"vpn", "autostart"}));

  // The Windows-only tests wait for the first refresh.
  net.firewallProfiles = 3;
  net.defKnown = true;
  net.riskyPorts = 2;
  // net.windows is still false, so the firewall, Defender and port facts change nothing and the
  // score stays at 90.
  EXPECT_EQ(securityScore(conf, net, false).score, 90);

  net.windows = true;
  net.hostsRedirect = true;
  Settings off = conf;
  off.Protect = off.Stealer = off.NetGuard = false;
  auto all = securityScore(off, net, true);
  EXPECT_EQ(all.score, 0);
  EXPECT_EQ(all.todo, (std::vector<std::string>{"protect", "stealer", "netguard", "firewall", "defender",
                                                "ports", "hosts", "discord", "vpn", "autostart"}));
  net.vpn = true;
  conf.Autostart = true;
  net.firewallOk = true;
  net.defRealtime = true;
  net.riskyPorts = 0;
  net.hostsRedirect = false;
  // Each listed item is now satisfied, giving the full 100.
  EXPECT_EQ(securityScore(conf, net, false).score, 100);
}

TEST(ReportedPaths, EachStoreIsAskedAndMarksItsOwnCopies) {
  test::TempDir t;
  test::writeText(t / "scan" / "a.exe", "MZ");
  ScanDeps d;
  d.conf = [] {
    Settings s;
    s.Cloud = false;
    return s;
  };
  // Every scanned file comes back dangerous with score 100, so a.exe lands in the scan results.
  d.scan = [](const std::string& p, const std::atomic<bool>&) -> std::expected<std::optional<FileResult>, Error> {
    FileResult r;
    r.Path = p;
    r.Verdict = "dangerous";
    r.Score = 100;
    return std::optional<FileResult>(r);
  };
  ScanRuns scans(d);
  scans.runScan({{(t / "scan").string()}, 100, std::nullopt, false, "x"});
  const std::string fromScan = (t / "scan" / "a.exe").string();
  AlertsList alerts;
  FileResult alerted;
  alerted.Path = "/alerts/x.exe";
  alerts.append(alerted);
  EventLog events(nullptr, nullptr);
  Event e;
  e.Path = "/events/y.exe";
  events.addEvent(e);

  for (const std::string& p : {fromScan, std::string("/alerts/x.exe"), std::string("/events/y.exe")})
    EXPECT_TRUE(programReported(scans, alerts, events, p)) << p;
  EXPECT_FALSE(programReported(scans, alerts, events, "/elsewhere"));
  // A trailing space no longer matches, so paths are compared exactly with no trimming.
  EXPECT_FALSE(programReported(scans, alerts, events, fromScan + " "));

  // Marking a path reported by alerts changes only the alert copy; the scan result for another
  // path stays unisolated.
  markReportedIsolated(scans, alerts, "/alerts/x.exe");
  EXPECT_TRUE(alerts.snapshot()[0].Isolated);
  for (const auto& r : scans.snapshot().results) EXPECT_FALSE(r->Isolated);
  markReportedIsolated(scans, alerts, fromScan);
  for (const auto& r : scans.snapshot().results) EXPECT_TRUE(r->Isolated);
}

}  // namespace kes
