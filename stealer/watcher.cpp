/*
 * Runs one stealer pass: it raises a Discord alert for every check reported as injected and an
 * extension alert for each entry the baseline returns as fresh, stamping each alert with the pass
 * time.
 */
#include "stealer/watcher.h"

namespace kes {

StealerPass stealerWatcher(const StealerDeps& deps, TimePoint now) {
  StealerPass out;
  // With the switch off or the log or baseline missing, it returns ran false and zero counts.
  if (!deps.settings().Stealer || !deps.events || !deps.baseline) return out;
  out.ran = true;
  for (const DiscordCheck& d : deps.discord()) {
    if (d.Status != "injected") continue;
    Event e = discordAlert(d);
    e.Time = now;
    deps.events->alert(std::move(e));
    ++out.injected;
  }
  for (const BrowserExt& x : deps.baseline->diff(deps.extensions()).fresh) {
    Event e = extAlert(x);
    e.Time = now;
    deps.events->alert(std::move(e));
    ++out.extensions;
  }
  return out;
}

}  // namespace kes
