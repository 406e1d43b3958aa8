// The dashboard's security score.
#pragma once

#include <string>
#include <vector>

#include "core/settings.h"

namespace kes {

// The network facts the score and the status answer read. All zero until
// the network shield has refreshed once.
struct NetFacts {
  bool windows = false;  // set by the first refresh
  int firewallProfiles = 0;
  bool firewallOk = false;
  bool defKnown = false;
  bool defRealtime = false;
  int riskyPorts = 0;
  bool hostsRedirect = false;  // a hosts entry that redirects instead of blocking
  bool vpn = false;
  bool flood = false;
  double recvPps = 0;
  double sentPps = 0;
};

struct Score {
  int score = 100;
  std::vector<std::string> todo;
};

// 100 less the points of every condition that holds, floored at 0.
Score securityScore(const Settings& conf, const NetFacts& net, bool discordInjected);

}  // namespace kes
