/*
 * Turns one activity sample and the settings into a tick's decision: show the background notice,
 * or end the process.
 */
#include "app/watchdog.h"

namespace kes {

IdleWatchdog::Decision IdleWatchdog::pass(TimePoint now, Activity& activity, const Settings& conf) {
  Decision d;
  auto s = activity.sample(now, kPageGone);
  const bool keepAlive = conf.Background && (conf.Protect || conf.Stealer || conf.NetGuard);
  // notified_ is never cleared, so this watchdog object gives the notice at most once, even if the
  // page comes back.
  if (s.wasActive && s.idle > kPageGone && keepAlive && !notified_) {
    d.notify = true;
    notified_ = true;
  }
  if (!keepAlive && s.idle > kExitAfter) d.exit = true;
  return d;
}

}  // namespace kes
