// The idle watchdog: ends a process nobody uses, and tells the user once
// that protection goes on after the page was closed.
#pragma once

#include "app/api.h"
#include "core/settings.h"

namespace kes {

class IdleWatchdog {
 public:
  static constexpr auto kTick = std::chrono::seconds(10);
  static constexpr auto kPageGone = std::chrono::seconds(20);
  static constexpr auto kExitAfter = std::chrono::seconds(180);

  struct Decision {
    bool notify = false;
    bool exit = false;
  };

  // One tick: reads the activity at `now` against the settings `conf`.
  Decision pass(TimePoint now, Activity& activity, const Settings& conf);

 private:
  bool notified_ = false;
};

// Text of the one-time notice.
inline constexpr const char* kBackgroundTitle = "Kestrane";
inline constexpr const char* kBackgroundBody =
    "ממשיך להגן ברקע. פתח את Kestrane Scanner שוב כדי לראות את הסטטוס.";

}  // namespace kes
