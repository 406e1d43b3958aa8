// The one route table of the local API, in registration order. The table
// applies the guard to every route but the page and the method rule to
// every Post route; each handler gets only the stores it uses.
#include "app/routes.h"

#include "app/app.h"

#include <thread>

#include "core/worker.h"

namespace kes {

// Builds a fresh table on each call. Several handlers keep references into `app` (the settings
// store, the event log, the icon and URL strings), so `app` must outlive every handler.
std::vector<Route> routeTable(App& app) {
  using enum Method;
  // Built once and copied into the status handler.
  const StatusSources status{app.scans, app.alerts, app.settings, app.events, app.watcher, app.net};
  // A refresh of the network record after a pause, in a task of its own.
  const LaterRefresh laterRefresh = [&app](std::chrono::seconds settle) {
    (void)spawn([&app, settle] {
      // The pause runs on the spawned thread, so the calling handler returns at once. If spawn
      // fails, no refresh happens, and a failed refresh is ignored.
      std::this_thread::sleep_for(settle);
      (void)refreshNet(app.net, app.blockedPorts, systemSources());
    });
  };
  // Each entry gives a path, its method rule and its handler. The quit entry's callback closes the
  // stores before the instance file is removed and the process exits.
  return {
      {"/", Any, pageHandler(app.iconB64)},
      {"/api/ping", Any, pingHandler()},
      {"/api/show", Any, showHandler(app.appURL)},
      {"/api/status", Any, statusHandler(status)},
      {"/api/settings", Post, settingsHandler(app.settings)},
      {"/api/exclusions/check", Post, exclusionCheckHandler(app.settings)},
      {"/api/scan", Post, scanHandler(app.scans)},
      {"/api/scanpath", Post, scanPathHandler(app.scans, app.appURL)},
      {"/api/scan/stop", Post, scanStopHandler(app.scans)},
      {"/api/extensions", Any, extensionsHandler()},
      {"/api/report/export", Post, reportExportHandler({app.scans, app.settings, app.net, app.autoruns})},
      {"/api/history", Any, historyHandler(app.history)},
      {"/api/history/clear", Post, historyClearHandler(app.history)},
      {"/api/quarantine", Post, quarantineHandler(app.scans, app.alerts, app.events, app.quarantine)},
      {"/api/qforce", Post, qforceHandler(app.quarantine)},
      {"/api/qlist", Any, qlistHandler(app.quarantine)},
      {"/api/qrestore", Post, qrestoreHandler(app.quarantine)},
      {"/api/qdelete", Post, qdeleteHandler(app.quarantine)},
      {"/api/event/done", Post, eventDoneHandler(app.events)},
      {"/api/kill", Post, killHandler(app.events, app.alerts, app.quarantine)},
      {"/api/autoruns", Any, autorunsHandler(app.autoruns)},
      {"/api/autoruns/approve", Post, autorunApproveHandler(app.autoruns)},
      {"/api/autoruns/disable", Post, autorunDisableHandler(app.autoruns, quarantineFile(app))},
      {"/api/stealer", Any, stealerHandler(app.extBaseline)},
      {"/api/stealer/repair", Post, stealerRepairHandler(app.quarantine.dir())},
      {"/api/stealer/approve", Post, stealerApproveHandler(app.extBaseline)},
      {"/api/net", Any, netHandler(app.net, app.blockedPorts)},
      {"/api/killpid", Post, killPidHandler()},
      {"/api/net/action", Post, netActionHandler(systemNetActionDeps(app.net, app.blockedPorts, app.dataDir))},
      {"/api/warp", Any, warpHandler({}, app.warpInstaller)},
      {"/api/warp/connect", Post, warpConnectHandler({}, laterRefresh)},
      {"/api/warp/disconnect", Post, warpDisconnectHandler({}, laterRefresh)},
      {"/api/defender", Any, defenderHandler(app.defenderJobs, app.net)},
      {"/api/defender/run", Post, defenderRunHandler(app.defenderJobs)},
      {"/api/warp/install", Post, warpInstallHandler({}, app.warpInstaller)},
      {"/api/uninstall", Post, uninstallHandler(app.self)},
      {"/api/quit", Post, quitHandler(app.instanceFile, [&app] { closeStores(app); })},
  };
}

// The whole table goes to the API server in one call.
void registerRoutes(App& app) { app.api.install(routeTable(app)); }

}  // namespace kes
