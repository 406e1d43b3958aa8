// Handlers of the shell's own routes: the page, ping, the window, the
// status answer, settings, events and quit.
#include <thread>

#include "app/routes.h"
#include "core/worker.h"
#include "platform/platform.h"
#include "ui/embedded.h"

namespace kes {
using namespace std::chrono_literals;

Handler pageHandler(const std::string& iconB64) {
  return [&iconB64](Call& c) {
    c.res.status = 200;
    c.res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
    c.res.set_header("X-Frame-Options", "DENY");
    c.res.set_header("Referrer-Policy", "no-referrer");
    c.res.set_content(uiPage(ui::indexHtml(), iconB64), "text/html; charset=utf-8");
  };
}

Handler pingHandler() {
  return [](Call& c) { okErr(c.res, Status{}); };
}

Handler showHandler(const std::string& appURL) {
  return [&appURL](Call& c) {
    okErr(c.res, Status{});
    std::string url = appURL;
    (void)spawn([url] { platform::openAppWindow(url); });
  };
}

Handler statusHandler(StatusSources s) {
  return [s](Call& c) { jsonTextOut(c.res, statusText(s)); };
}

Handler settingsHandler(SettingsStore& settings) {
  return [&settings](Call& c) {
    // A body that does not decode would otherwise switch every protection
    // off; it changes nothing and is answered as a failure.
    auto body = readBody(c);
    if (!body) {
      okErr(c.res, failure("invalid settings"));
      return;
    }
    Settings next = blankSettings();
    overlaySettings(*body, next);
    okErr(c.res, settings.apply(std::move(next)));
  };
}

Handler eventDoneHandler(EventLog& events) {
  return [&events](Call& c) {
    std::int64_t id = 0;
    readKey(readIn(c), "ID", id);
    events.markEvent(id);
    okErr(c.res, Status{});
  };
}

Handler quitHandler(std::filesystem::path instanceFile, std::function<void()> beforeExit) {
  return [instanceFile, beforeExit](Call& c) {
    okErr(c.res, Status{});
    std::filesystem::path inst = instanceFile;
    auto quit = [inst, beforeExit] {
      std::this_thread::sleep_for(200ms);
      if (beforeExit) beforeExit();
      std::error_code ec;
      std::filesystem::remove(inst, ec);
      platform::exitNow(0);
    };
    // Without a thread for the pause, the process ends at once.
    if (!spawn(quit)) {
      if (beforeExit) beforeExit();
      std::error_code ec;
      std::filesystem::remove(inst, ec);
      platform::exitNow(0);
    }
  };
}

}  // namespace kes
