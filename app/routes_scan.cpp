// The scan-run, history and quarantine routes.
#include <thread>

#include "app/app.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {

namespace {

// The body's value under `key`; `v` starts empty and stays so when readKey does not fill it.
std::string bodyText(const Json& body, std::string_view key) {
  std::string v;
  readKey(body, key, v);
  return v;
}

Json okJson(bool ok) {
  Json j = Json::object();
  j["ok"] = ok;
  return j;
}

}  // namespace

// Each handler captures `app` by reference, so the App must outlive every request it serves.
void registerScanRoutes(App& app) {
  Api& api = app.api;

  api.route("/api/scan", api.guard(Api::post([&app](Call& c) {
    const Json body = readIn(c);
    const std::string mode = bodyText(body, "Mode");
    ScanPlan plan;
    // "full" and "folder" have plans of their own; any other Mode, the empty one included, gives a
    // quick run whose source is the Mode as sent.
    if (mode == "full") {
      plan = ScanPlan{fullScanRoots(), kFullLimit, fullScanSkip(), true, "full"};
    } else if (mode == "folder") {
      const std::string path = bodyText(body, "Path");
      // The error_code form keeps is_directory from throwing; an empty, missing or non-folder path
      // answers the error "folder" and starts nothing.
      std::error_code ec;
      if (path.empty() || !std::filesystem::is_directory(fsPath(path), ec)) {
        okErr(c.res, std::string("folder"));
        return;
      }
      plan = ScanPlan{{path}, kQuickLimit, std::nullopt, false, "folder"};
    } else {
      plan = ScanPlan{quickRoots(), kQuickLimit, std::nullopt, false, mode};
    }
    app.scans.start(std::move(plan));
    okErr(c.res, std::nullopt);
  })));

  api.route("/api/scanpath", api.guard(Api::post([&app](Call& c) {
    const bool started = app.scans.startPathScan(bodyText(readIn(c), "Path"));
    jsonOut(c.res, okJson(started));
    // The window is opened whether or not the scan started, on a detached thread so the answer is
    // not held up by it.
    std::string url = app.appURL + "&tab=scan";
    std::thread([url] { platform::openAppWindow(url); }).detach();
  })));

  api.route("/api/history", api.guard([&app](Call& c) {
    jsonOut(c.res, historyJson(app.history.snapshot()));
  }));

  api.route("/api/history/clear", api.guard(Api::post([&app](Call& c) {
    app.history.clear();
    okErr(c.res, std::nullopt);
  })));

  api.route("/api/quarantine", api.guard(Api::post([&app](Call& c) {
    const std::string path = bodyText(readIn(c), "Path");
    // Only files the program itself reported may be moved through the API.
    if (path.empty() || !app.scans.inResults(path)) {
      jsonOut(c.res, okJson(false));
      return;
    }
    auto item = app.quarantine.quarantine(path);
    if (!item) {
      Json j = okJson(false);
      j["error"] = item.error();
      jsonOut(c.res, j);
      return;
    }
    // Marked only once the move succeeded; a failed move answers its error and leaves the result
    // as it was.
    app.scans.markIsolated(path);
    Json j = okJson(true);
    j["pending"] = item->Pending;
    jsonOut(c.res, j);
  })));

  api.route("/api/qforce", api.guard(Api::post([&app](Call& c) {
    okErr(c.res, app.quarantine.forcePending(bodyText(readIn(c), "ID")));
  })));

  api.route("/api/qlist", api.guard([&app](Call& c) { jsonOut(c.res, app.quarantine.listJson()); }));

  api.route("/api/qrestore", api.guard(Api::post([&app](Call& c) {
    auto err = app.quarantine.restore(bodyText(readIn(c), "ID"));
    Json j = okJson(!err);
    if (err) j["error"] = *err;
    jsonOut(c.res, j);
  })));

  api.route("/api/qdelete", api.guard(Api::post([&app](Call& c) {
    // Only the flag is answered: a return of deleteQ that tests true counts as failure, and its
    // content is not sent.
    jsonOut(c.res, okJson(!app.quarantine.deleteQ(bodyText(readIn(c), "ID"))));
  })));
}

}  // namespace kes
