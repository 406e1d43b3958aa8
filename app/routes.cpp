#include <thread>

#include "app/app.h"
#include "core/text.h"
#include "hygiene/defender.h"
#include "platform/platform.h"
#include "ui/embedded.h"

namespace kes {
using namespace std::chrono_literals;

App::App(std::filesystem::path dir, TimePoint start, std::string tok)
    : dataDir(std::move(dir)),
      instanceFile(dataDir / "instance.json"),
      token(std::move(tok)),
      iconB64(base64Encode(ui::iconPng())),
      activity(start),
      settings(dataDir / "settings.json", dataDir),
      notifier([this] { return settings.get().Notify; }),
      events([this](const std::string& t, const std::string& b) { notifier.notify(t, b); },
             [this] { return settings.get().Notify; }),
      api(token, activity),
      history(historyPath()),
      scans([this] {
        ScanDeps d;
        d.conf = [this] { return settings.get(); };
        d.cloud = &cloud;
        d.history = &history;
        d.notify = [this](const std::string& t, const std::string& b) { notifier.notify(t, b); };
        d.defender = [](FileResult& r) { defenderOpinion(r); };
        d.events = [this] { return events.snapshot(); };
        d.alertsHave = [this](const std::string& p) { return alerts.contains(p); };
        d.alertsIsolate = [this](const std::string& p) { alerts.markIsolated(p); };
        return d;
      }()),
      quarantine(qDir()),
      pipeline([this] { return settings.get(); }, watchCandidate) {}

void registerRoutes(App& app) {
  Api& api = app.api;
  auto ok = [](Call& c) { okErr(c.res, std::nullopt); };

  api.route("/", [&app](Call& c) {
    if (!localHost(c.req) || c.req.path != "/" || !c.req.has_param("t") ||
        !tokenEquals(c.req.get_param_value("t"), app.token)) {
      refuse(c.res, 403, "forbidden");
      return;
    }
    c.res.status = 200;
    c.res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
    c.res.set_header("X-Frame-Options", "DENY");
    c.res.set_header("Referrer-Policy", "no-referrer");
    c.res.set_content(uiPage(ui::indexHtml(), app.iconB64), "text/html; charset=utf-8");
  });

  api.route("/api/ping", api.guard(ok));

  api.route("/api/show", api.guard([&app](Call& c) {
    okErr(c.res, std::nullopt);
    std::string url = app.appURL;
    std::thread([url] { platform::openAppWindow(url); }).detach();
  }));

  api.route("/api/status", api.guard([&app](Call& c) { jsonOut(c.res, statusJson(app)); }));

  api.route("/api/settings", api.guard(Api::post([&app](Call& c) {
    // A body that does not decode would otherwise switch every protection
    // off; it changes nothing and is answered as a failure.
    auto body = readBody(c);
    if (!body) {
      okErr(c.res, std::string("invalid settings"));
      return;
    }
    Settings next = blankSettings();
    overlaySettings(*body, next);
    okErr(c.res, app.settings.apply(std::move(next)));
  })));

  api.route("/api/event/done", api.guard(Api::post([&app](Call& c) {
    std::int64_t id = 0;
    readKey(readIn(c), "ID", id);
    app.events.markEvent(id);
    okErr(c.res, std::nullopt);
  })));

  registerScanRoutes(app);

  api.route("/api/quit", api.guard(Api::post([&app](Call& c) {
    okErr(c.res, std::nullopt);
    std::filesystem::path inst = app.instanceFile;
    std::thread([inst] {
      std::this_thread::sleep_for(200ms);
      std::error_code ec;
      std::filesystem::remove(inst, ec);
      platform::exitNow(0);
    }).detach();
  })));
}

}  // namespace kes
