// Handlers of the network shield's routes.
#include "app/routes.h"

#include "core/worker.h"

namespace kes {

Handler netHandler(NetStore& store, const BlockedPorts& blocked, NetSources sources) {
  return [&store, &blocked, sources = std::move(sources)](Call& c) {
    // The refresh runs in this request's own task and holds no lock while
    // it reads, so other requests are answered from memory meanwhile.
    const bool fresh = c.req.has_param("refresh") && c.req.get_param_value("refresh") == "1";
    Json j = toJson(fresh ? refreshNet(store, blocked, sources) : store.snapshot());
    // The page disables the buttons of actions this system does not have.
    j["actions"] = netActionsJson();
    jsonOut(c.res, j);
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

Handler netActionHandler(NetActionDeps deps) {
  return [deps = std::move(deps)](Call& c) { okErr(c.res, netAction(deps, netActionRequest(readIn(c)))); };
}

Handler warpHandler(WarpDeps deps, const WarpInstaller& installer) {
  return [deps = std::move(deps), &installer](Call& c) {
    jsonOut(c.res, warpJson(warpState(deps), installer.state(), deps.canInstall));
  };
}

Handler warpConnectHandler(WarpDeps deps, LaterRefresh later) {
  return [deps = std::move(deps), later = std::move(later)](Call& c) {
    auto err = warpConnect(deps);
    // The tunnel takes a moment to show among the interfaces, whatever the outcome.
    later(std::chrono::seconds(4));
    okErr(c.res, err);
  };
}

Handler warpDisconnectHandler(WarpDeps deps, LaterRefresh later) {
  return [deps = std::move(deps), later = std::move(later)](Call& c) {
    auto err = warpDisconnect(deps);
    later(std::chrono::seconds(3));
    okErr(c.res, err);
  };
}

Handler warpInstallHandler(WarpDeps deps, WarpInstaller& installer) {
  return [deps = std::move(deps), &installer](Call& c) {
    okErr(c.res, installer.start(deps, [](std::function<void()> t) { return spawn(std::move(t)); }));
  };
}

}  // namespace kes
