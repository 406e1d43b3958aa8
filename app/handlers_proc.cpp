// Handler of the process stop route.
#include "app/routes.h"

namespace kes {

Handler killHandler(EventLog& events, AlertsList& alerts, Quarantine& quarantine,
                    KillImage kill) {
  return [&events, &alerts, &quarantine, kill = std::move(kill)](Call& c) {
    std::int64_t id = 0;
    readKey(readIn(c), "ID", id);
    const std::optional<Event> ev = events.findEvent(id);
    if (!ev || ev->Kind != "process" || ev->PID == 0) {
      okErr(c.res, failure(kNotAllowed));
      return;
    }
    // The ID may name another program by now: only the process that still
    // runs the reported image is stopped.
    auto done = kill(ev->PID, ev->Path);
    if (!done) {
      okErr(c.res, failure(done.error().gone ? std::string(kProcGone) : done.error().text));
      return;
    }
    events.markEvent(ev->ID);
    if (quarantine.quarantine(ev->Path)) alerts.markIsolated(std::string_view(ev->Path));
    okErr(c.res, Status{});
  };
}

}  // namespace kes
