// Handlers of the scan-run, history and quarantine routes.
#include "app/app.h"
#include "app/routes.h"
#include "realtime/watch.h"
#include "core/worker.h"
#include "engine/scan.h"
#include "platform/platform.h"

namespace kes {

namespace {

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

Handler scanHandler(ScanRuns& scans) {
  return [&scans](Call& c) {
    const Json body = readIn(c);
    const std::string mode = bodyText(body, "Mode");
    ScanPlan plan;
    // Any mode other than "full" or "folder", including none, runs the quick roots but keeps its
    // own text as the plan's label: Mode "abc" runs a quick scan labelled "abc".
    if (mode == "full") {
      plan = ScanPlan{fullScanRoots(), kFullLimit, fullScanSkip(), true, "full"};
    } else if (mode == "folder") {
      const std::string path = bodyText(body, "Path");
      std::error_code ec;
      // The error_code form makes a failed check count as "not a directory" instead of throwing,
      // so the page gets "folder" rather than a run.
      if (path.empty() || !std::filesystem::is_directory(platform::fsPath(path), ec)) {
        okErr(c.res, failure("folder"));
        return;
      }
      plan = ScanPlan{{path}, kQuickLimit, std::nullopt, false, "folder", true};
    } else {
      plan = ScanPlan{quickRoots(), kQuickLimit, std::nullopt, false, mode};
    }
    // The result of start is not looked at; the answer is ok either way.
    scans.start(std::move(plan));
    okErr(c.res, Status{});
  };
}

Handler scanStopHandler(ScanRuns& scans) {
  return [&scans](Call& c) {
    // Answers once the run has ended (or after the wait), so the page's
    // next poll already shows the stopped run's card.
    if (scans.stop()) {
      okErr(c.res, Status{});
    } else {
      okErr(c.res, failure("idle"));
    }
  };
}

std::function<bool(const std::string&)> scanExclusions(const Exclusions& excl, const ScanPlan& plan) {
  // With no rules there is no filter at all, not one that matches nothing.
  if (excl.empty()) return nullptr;
  ExclusionMatcher m(excl);
  // For a plan whose roots the user named, rules covering those roots are dropped, so naming an
  // excluded folder still scans it.
  if (plan.named)
    for (const auto& root : plan.roots) m = m.without(root);
  return [m = std::move(m)](const std::string& path) { return m.match(path).has_value(); };
}

Json exclusionCheck(const Exclusions& excl, const std::string& path) {
  Json j = Json::object();
  // The user's rules are tested first, so a path both they and the built-in places cover reports
  // the user's kind and rule.
  if (auto hit = ExclusionMatcher(excl).match(path)) {
    j["excluded"] = true;
    j["kind"] = hit->kind;
    j["rule"] = hit->rule;
    return j;
  }
  // The program's own folders and the other places real-time protection
  // never watches, whatever the user's list says.
  if (excludedPath(watchForm(path) + "\\")) {
    j["excluded"] = true;
    j["kind"] = "builtin";
    j["rule"] = "";
    return j;
  }
  j["excluded"] = false;
  return j;
}

Handler exclusionCheckHandler(const SettingsStore& settings) {
  return [&settings](Call& c) {
    jsonOut(c.res, exclusionCheck(settings.get().Excl, bodyText(readIn(c), "Path")));
  };
}

Handler scanPathHandler(ScanRuns& scans, const std::string& appURL) {
  return [&scans, &appURL](Call& c) {
    // ok is false when no scan started, yet the window is still opened, in its own task so this
    // answer is not held up.
    const bool started = scans.startPathScan(bodyText(readIn(c), "Path"));
    jsonOut(c.res, okJson(started));
    std::string url = appURL + "&tab=scan";
    (void)spawn([url] { platform::openAppWindow(url); });
  };
}

Handler historyHandler(History& history) {
  return [&history](Call& c) {
    jsonOut(c.res, historyJson(history.snapshot()));
  };
}

Handler historyClearHandler(History& history) {
  return [&history](Call& c) {
    history.clear();
    okErr(c.res, Status{});
  };
}

bool programReported(const ScanRuns& scans, const AlertsList& alerts, const EventLog& events,
                     const std::string& path) {
  // Exact string comparison: a path written with other case or separators does not count as
  // reported.
  if (scans.inResults(path) || alerts.contains(path)) return true;
  for (const auto& e : events.snapshot())
    if (e.Path == path) return true;
  return false;
}

void markReportedIsolated(ScanRuns& scans, AlertsList& alerts, const std::string& path) {
  scans.markIsolated(path);
  alerts.markIsolated(std::string_view(path));
}

Handler quarantineHandler(ScanRuns& scans, AlertsList& alerts, const EventLog& events,
                          Quarantine& quarantine) {
  return [&scans, &alerts, &events, &quarantine](Call& c) {
    const std::string path = bodyText(readIn(c), "Path");
    // Only files the program itself reported may be moved through the API.
    if (path.empty() || !programReported(scans, alerts, events, path)) {
      jsonOut(c.res, okJson(false));
      return;
    }
    std::error_code ec;
    // symlink_status tests the link itself, so a dangling link still counts as present; an error
    // also reads as not present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::fsPath(path), ec))) {
      // Nothing left to isolate. Already in the quarantine: that is done;
      // gone some other way: "gone", so the page can close its event too
      // instead of keeping it open for good.
      for (const QItem& q : quarantine.qIndex()) {
        if (q.Orig == path) {
          scans.markIsolated(path);
          Json j = okJson(true);
          j["pending"] = false;
          jsonOut(c.res, j);
          return;
        }
      }
      Json j = okJson(false);
      j["error"] = "gone";
      jsonOut(c.res, j);
      return;
    }
    // A failed move answers the store's error text and marks nothing.
    auto item = quarantine.quarantine(path);
    if (!item) {
      Json j = okJson(false);
      j["error"] = item.error().text();
      jsonOut(c.res, j);
      return;
    }
    // Only after a successful move are both the scan results and the alerts marked.
    markReportedIsolated(scans, alerts, path);
    Json j = okJson(true);
    // Pending is copied from the new item, so the page can tell an isolation that has not
    // finished.
    j["pending"] = item->Pending;
    jsonOut(c.res, j);
  };
}

Handler qforceHandler(Quarantine& quarantine) {
  return [&quarantine](Call& c) {
    okErr(c.res, quarantine.forcePending(bodyText(readIn(c), "ID")));
  };
}

Handler qlistHandler(Quarantine& quarantine) {
  // The list arrives as JSON text already and is passed on without being parsed again.
  return [&quarantine](Call& c) { jsonTextOut(c.res, *quarantine.listText()); };
}

Handler qrestoreHandler(Quarantine& quarantine) {
  return [&quarantine](Call& c) {
    auto done = quarantine.restore(bodyText(readIn(c), "ID"));
    Json j = okJson(done.has_value());
    // Unlike delete, a failed restore also returns the store's error text.
    if (!done) j["error"] = done.error().text();
    jsonOut(c.res, j);
  };
}

Handler qdeleteHandler(Quarantine& quarantine) {
  return [&quarantine](Call& c) {
    // Only ok is answered; a failed delete gives no reason.
    jsonOut(c.res, okJson(quarantine.deleteQ(bodyText(readIn(c), "ID")).has_value()));
  };
}

}  // namespace kes
