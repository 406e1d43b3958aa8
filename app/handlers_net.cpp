// Handlers of the network shield's routes.
#include "app/routes.h"

namespace kes {

Handler netHandler(NetStore& store, const BlockedPorts& blocked, NetSources sources) {
  return [&store, &blocked, sources = std::move(sources)](Call& c) {
    // The refresh runs in this request's own task and holds no lock while
    // it reads, so other requests are answered from memory meanwhile.
    if (c.req.has_param("refresh") && c.req.get_param_value("refresh") == "1")
      jsonOut(c.res, toJson(refreshNet(store, blocked, sources)));
    else
      jsonOut(c.res, toJson(store.snapshot()));
  };
}

Handler killPidHandler(KillDeps deps) {
  return [deps = std::move(deps)](Call& c) {
    int pid = 0;
    readKey(readIn(c), "PID", pid);
    auto done = killPidGuarded(pid, deps);
    okErr(c.res, done);
  };
}

}  // namespace kes
