// The idle watchdog's decisions and the dashboard's score.
#include <gtest/gtest.h>

#include "app/score.h"
#include "app/watchdog.h"

namespace kes {
using namespace std::chrono_literals;

TEST(Watchdog, NoticeOnceAndExitWithoutProtection) {
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'800'000'000));
  Activity act(t0);
  IdleWatchdog wd;
  Settings keep;  // background with protection: stays alive
  act.touch(t0);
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
  EXPECT_FALSE(wd2.pass(t0 + 180s, fresh, noKeep).exit);
  EXPECT_TRUE(wd2.pass(t0 + 181s, fresh, noKeep).exit);
  EXPECT_FALSE(wd2.pass(t0 + 181s, fresh, noKeep).notify);  // the page was never used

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

}  // namespace kes
