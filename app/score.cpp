#include "app/score.h"

namespace kes {

Score securityScore(const Settings& conf, const NetFacts& net, bool discordInjected) {
  Score s;
  auto take = [&s](bool cond, int points, const char* key) {
    if (!cond) return;
    s.score -= points;
    s.todo.emplace_back(key);
  };
  take(!conf.Protect, 25, "protect");
  take(!conf.Stealer, 10, "stealer");
  take(!conf.NetGuard, 10, "netguard");
  // Counts only when net.windows is set, as do the next two checks.
  take(net.windows && net.firewallProfiles > 0 && !net.firewallOk, 15, "firewall");
  take(net.windows && net.defKnown && !net.defRealtime, 15, "defender");
  take(net.windows && net.riskyPorts > 0, 5, "ports");
  take(net.hostsRedirect, 20, "hosts");
  take(discordInjected, 30, "discord");
  take(!net.vpn, 5, "vpn");
  take(!conf.Autostart, 5, "autostart");
  if (s.score < 0) s.score = 0;
  return s;
}

}  // namespace kes
