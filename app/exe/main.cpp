// Start-up: hand over to a running instance or become it, then wire the
// stores, the routes and the workers together and serve.
#include <cstdio>

#include "app/app.h"
#include "app/instance.h"
#include "core/worker.h"
#include "platform/platform.h"

using namespace kes;

int main(int argc, char** argv) {
  const TimePoint start = Clock::now();
  std::vector<std::string> args = platform::programArgs(argc, argv);
  std::error_code ec;
  CommandLine cl = parseCommandLine(args, std::filesystem::current_path(ec));

  const std::filesystem::path dir = appDir();
  const std::filesystem::path inst = instPath(dir);
  if (!cl.scanPath.empty()) {
    if (sendScanToInstance(inst, cl.scanPath)) return 0;
  } else if (otherInstance(inst, !cl.background)) {
    return 0;
  }

  auto token = makeToken();
  if (!token) {
    std::fprintf(stderr, "%s\n", token.error().text().c_str());
    return 1;
  }
  // Lives for the whole process: workers and detached tasks refer to it.
  App& app = *new App(dir, start, *token);
  app.settings.load();
  app.history.load();
  app.verdicts.load();

  HttpServer& server = *new HttpServer(app.api);
  auto port = server.listen();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().text().c_str());
    return 1;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  app.appURL = "http://" + addr + "/?t=" + app.token;
  writeInstance(inst, {addr, app.token, platform::currentPid()});

  registerRoutes(app);
  startWorkers(app);
  // The menu entry always names the current executable (the installed
  // copy once there is one).
  if (app.settings.get().ContextMenu) (void)spawn([&app] { (void)setContextMenu(app.self, true); });

  // The hand-over found no instance: this one scans the path itself.
  if (!cl.scanPath.empty()) (void)app.scans.startPathScan(cl.scanPath);

  if (!cl.scanPath.empty()) {
    platform::openAppWindow(app.appURL + "&tab=scan");
  } else if (!cl.background) {
    platform::openAppWindow(app.appURL);
  }

  server.serve();
  closeStores(app);
  platform::exitNow(0);
}
