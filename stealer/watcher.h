// The stealer watcher: once a minute, while the `stealer` switch is on, an
// injected Discord loader raises its critical alert (on every pass, for as
// long as it stays injected) and each newly installed extension is
// reported once per run.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/settings.h"
#include "stealer/discord.h"
#include "stealer/extensions.h"

namespace kes {

// What one pass reads and where its alerts go.
struct StealerDeps {
  std::function<Settings()> settings;
  EventLog* events = nullptr;
  ExtBaseline* baseline = nullptr;
  std::function<std::vector<DiscordCheck>()> discord = [] { return checkDiscord(); };
  std::function<std::vector<BrowserExt>()> extensions = [] { return listExtensions(); };
};

inline constexpr std::chrono::milliseconds kStealerEvery{60000};

struct StealerPass {
  int injected = 0;    // Discord alerts raised
  int extensions = 0;  // extension alerts raised
  bool ran = false;    // the switch was on
};

// One pass at `now` (the alerts' time).
StealerPass stealerWatcher(const StealerDeps& deps, TimePoint now);

}  // namespace kes
