/*
 * Tests the event log's size cap, ID numbering, alert damping and marking, plus the idle watchdog,
 * the security score and RFC 3339 time formatting. EventsTest wires EventLog to a fake clock and a
 * notification switch, and records each notification shown as title and body.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include "app/status.h"
#include "app/watchdog.h"

namespace kes {
using namespace std::chrono_literals;

struct FakeClock {
  // A fixed start time that the tests move forward by hand.
  TimePoint t = TimePoint(std::chrono::seconds(1'800'000'000));
  TimePoint operator()() const { return t; }
};

class EventsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  bool notifyOn = true;
  std::vector<std::string> shown;
  EventLog log{[this](const std::string& title, const std::string& body) { shown.push_back(title + ": " + body); },
               [this] { return notifyOn; }, [this] { return clock(); }};
  Event ev(std::string path, std::string ref = "") {
    Event e;
    e.Kind = "file";
    e.Sev = "high";
    e.He = "איום";
    e.En = "threat";
    e.Path = std::move(path);
    e.Ref = std::move(ref);
    return e;
  }
};

TEST_F(EventsTest, KeepsTheNewest300UnderFreshNumbers) {
  // Each of the 301 events carries ID 99, but the log assigns its own IDs 1 to 301 and drops the
  // oldest, so the newest-first snapshot runs from 301 down to 2.
  for (int i = 0; i < 301; ++i) {
    Event e = ev("p");
    e.ID = 99;
    log.addEvent(e);
  }
  auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), 300u);
  EXPECT_EQ(snap.front().ID, 301);
  EXPECT_EQ(snap.back().ID, 2);
  EXPECT_EQ(*snap.front().Time, clock.t);
  // addEvent records an event without notifying.
  EXPECT_TRUE(shown.empty());
}

TEST_F(EventsTest, DampsTheSameAlertForTenMinutes) {
  log.alert(ev("a"));
  clock.t += 599s;
  // At 599 s the same alert is logged but not shown, while a different ref or path is shown at
  // once; at 601 s the window has passed, giving 5 logged and 4 shown.
  log.alert(ev("a"));
  log.alert(ev("a", "other-ref"));
  log.alert(ev("b"));
  clock.t += 2s;  // 601 s after the first decision
  log.alert(ev("a"));
  EXPECT_EQ(log.snapshot().size(), 5u);
  EXPECT_EQ(shown, (std::vector<std::string>{"Kestrane Scanner: איום", "Kestrane Scanner: איום",
                                             "Kestrane Scanner: איום", "Kestrane Scanner: איום"}));
}

TEST_F(EventsTest, ADecisionWithNotificationsOffStillCounts) {
  notifyOn = false;
  // Even unshown, this alert starts the ten-minute window, so the repeat 300 s later stays silent.
  log.alert(ev("a"));
  notifyOn = true;
  clock.t += 300s;
  log.alert(ev("a"));
  EXPECT_TRUE(shown.empty());
}

TEST_F(EventsTest, MarkAndFind) {
  auto e = log.addEvent(ev("a"));
  // ID 0 and an unknown ID are ignored.
  log.markEvent(0);
  log.markEvent(12345);
  EXPECT_FALSE(log.findEvent(e.ID)->Done);
  log.markEvent(e.ID);
  EXPECT_TRUE(log.findEvent(e.ID)->Done);
  EXPECT_FALSE(log.findEvent(777));
  Json j = eventJson(*log.findEvent(e.ID));
  EXPECT_EQ(j["done"], true);
  EXPECT_EQ(j["path"], "a");
  // pid and ref are left out of the JSON when they are not set.
  EXPECT_FALSE(j.contains("pid"));
  EXPECT_FALSE(j.contains("ref"));
}

TEST(Watchdog, NoticeOnceAndExitWithoutProtection) {
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'800'000'000));
  Activity act(t0);
  IdleWatchdog wd;
  Settings keep;  // background with protection: stays alive
  act.touch(t0);
  // Touched at t0, the page still counts as active 10 s later but not 21 s later, which is when
  // the single notice comes.
  auto d = wd.pass(t0 + 10s, act, keep);
  EXPECT_FALSE(d.notify);
  EXPECT_TRUE(act.pageActive());
  d = wd.pass(t0 + 21s, act, keep);
  EXPECT_TRUE(d.notify);
  EXPECT_FALSE(d.exit);
  EXPECT_FALSE(act.pageActive());
  act.touch(t0 + 30s);
  EXPECT_FALSE(wd.pass(t0 + 60s, act, keep).notify);  // only once per process
  EXPECT_FALSE(wd.pass(t0 + 10000s, act, keep).exit);

  Settings noKeep = keep;
  noKeep.Background = false;
  IdleWatchdog wd2;
  Activity fresh(t0);
  // Without background mode it exits only after more than 180 s: 180 s stays, 181 s exits.
  EXPECT_FALSE(wd2.pass(t0 + 180s, fresh, noKeep).exit);
  EXPECT_TRUE(wd2.pass(t0 + 181s, fresh, noKeep).exit);
  EXPECT_FALSE(wd2.pass(t0 + 181s, fresh, noKeep).notify);  // the page was never used

  Settings allOff = keep;
  allOff.Protect = allOff.Stealer = allOff.NetGuard = false;
  IdleWatchdog wd3;
  // With every protection off, background mode alone does not keep the process alive.
  EXPECT_TRUE(wd3.pass(t0 + 181s, fresh, allOff).exit);
}

TEST(Score, Conditions) {
  Settings conf;
  NetFacts net;
  auto s = securityScore(conf, net, false);
  // Default settings score 90, with vpn and autostart left to do.
  EXPECT_EQ(s.score, 90);
  EXPECT_EQ(s.todo, (std::vector<std::string>{"vpn", "autostart"}));

  // The Windows-only tests wait for the first refresh.
  net.firewallProfiles = 3;
  net.defKnown = true;
  net.riskyPorts = 2;
  // net.windows is false, so these firewall, Defender and port findings leave the score unchanged.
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
  EXPECT_EQ(securityScore(conf, net, false).score, 100);
}

TEST(Time, Rfc3339WithZoneAndTrimmedFraction) {
  ::setenv("TZ", "Asia/Jerusalem", 1);
  ::tzset();
  // 2026-12-15 06:41:20 UTC is 08:41:20 in winter time (+02:00).
  TimePoint t = TimePoint(std::chrono::seconds(1797316880));
  EXPECT_EQ(rfc3339(t), "2026-12-15T08:41:20+02:00");
  // Only significant fraction digits are kept, so 500 ms prints as .5.
  EXPECT_EQ(rfc3339(t + std::chrono::milliseconds(500)), "2026-12-15T08:41:20.5+02:00");
  EXPECT_EQ(rfc3339(t + std::chrono::nanoseconds(123456789)), "2026-12-15T08:41:20.123456789+02:00");
  // Summer time: +03:00.
  EXPECT_EQ(rfc3339(TimePoint(std::chrono::seconds(1781250000))).substr(19), "+03:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // UTC is written as Z rather than +00:00.
  EXPECT_EQ(rfc3339(t), "2026-12-15T06:41:20Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace kes
