// Wiring of real-time protection: threat handling's dependencies taken from
// the process's stores, and the one list every background worker starts from.
#include "app/app.h"
#include "app/schedule.h"
#include "app/watchdog.h"

#include <algorithm>

#include "core/text.h"
#include "engine/scan.h"
#include "hygiene/defender.h"
#include "realtime/realtime.h"
#include "platform/platform.h"
#include "realtime/watch.h"
#include "stealer/watcher.h"

namespace kes {
namespace fs = std::filesystem;

FilePipeline::Check watchCandidate(const fs::path& path) {
  using Check = FilePipeline::Check;
  // The scan runs' test, with one difference: a file that could not be
  // opened is tried again later rather than taken as looked at.
  if (isExecutableExtension(extensionOf(platform::utf8(path.filename())))) return Check::scan;
  auto in = platform::InputFile::open(path);
  if (!in) return in.error().kind == platform::OpenError::Kind::System ? Check::unreadable : Check::skip;
  if (in->size() < kCandidateMin || in->size() > kCandidateMax) return Check::skip;
  std::uint8_t head[2] = {};
  auto got = in->readAt(0, head);
  if (!got) return Check::unreadable;
  return *got == 2 && head[0] == 'M' && head[1] == 'Z' ? Check::scan : Check::skip;
}

ThreatDeps threatDeps(App& app) {
  ThreatDeps d;
  d.settings = [&app] { return app.settings.get(); };
  d.defender = [](FileResult& r) { defenderOpinion(r); };
  d.cloud = [&app](FileResult& r) { return cloudOpinion(app.cloud, app.settings.get().Cloud, r); };
  d.virusTotal = [&app](FileResult& r, const std::string& key) {
    return vtOpinion(app.vt, r, key).has_value();
  };
  d.history = [&app](const FileResult& r, const std::string& source) { app.history.add(r, source); };
  d.quarantine = [&app](const std::string& path) -> std::expected<bool, Error> {
    auto q = app.quarantine.quarantine(path);
    if (!q) return std::unexpected(q.error());
    return q->Pending;
  };
  d.events = &app.events;
  d.alerts = &app.alerts;
  return d;
}

QuarantineFile quarantineFile(App& app) {
  return [&app](const std::string& path) -> Status {
    auto q = app.quarantine.quarantine(path);
    if (!q) return failure(q.error());
    return {};
  };
}

std::expected<std::optional<FileResult>, Error> cachedLocalScan(App& app, const std::string& path) {
  // The file is opened once: the verdict cache takes both of its identities
  // from the open file, and the scan reads that same file.
  auto r = cachedScanFile(&app.verdicts, path, [](const std::string& p, platform::InputFile& file) {
    return scanFile(p, file, [](const std::string& f) { return authenticode(f); });
  });
  app.verdicts.saveSoon();
  return r;
}

Worker autorunWorker(App& app) {
  AutorunWatchDeps d;
  d.settings = [&app] { return app.settings.get(); };
  d.scan = [&app](const std::string& path) -> std::optional<FileResult> {
    auto r = cachedLocalScan(app, path);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  };
  d.cloud = [&app](FileResult& r) { (void)cloudOpinion(app.cloud, app.settings.get().Cloud, r); };
  d.events = &app.events;
  return {"autorun watcher", kAutorunEvery, true,
          [&app, deps = std::move(d)](TimePoint now) { autorunPass(app.autoruns, deps, now); }, nullptr};
}

NetParts netParts(App& app) {
  NetParts n;
  n.store = &app.net;
  n.blocked = &app.blockedPorts;
  n.settings = [&app] { return app.settings.get(); };
  n.events = &app.events;
  return n;
}

AutoScanDeps autoScanDeps(App& app) {
  AutoScanDeps d;
  d.conf = [&app] { return app.settings.get(); };
  d.running = [&app] { return app.scans.snapshot().running; };
  d.start = [&app](ScanPlan plan, std::function<void()> after) {
    (void)spawn([&app, plan = std::move(plan), after = std::move(after)] {
      app.scans.runScan(plan);
      if (after) after();
    });
  };
  d.notify = [&app](const std::string& t, const std::string& b) { app.notifier.notify(t, b); };
  d.showScanTab = [&app] { platform::openAppWindow(app.appURL + "&tab=scan"); };
  d.schedFile = schedPath(app.dataDir);
  return d;
}

std::vector<Worker> appWorkers(App& app) {
  ProtectionParts parts;
  parts.pipeline = &app.pipeline;
  parts.watcher = &app.watcher;
  parts.settings = [&app] { return app.settings.get(); };
  parts.scanTask = [&app](const std::string& path) {
    return watchScan(app.threats, [&app](const std::string& p) { return cachedLocalScan(app, p); }, path);
  };
  parts.procs = &app.procWatcher;
  parts.procChecks = &app.procChecks;
  parts.procDeps.scan = [&app](const std::string& path) -> std::optional<FileResult> {
    auto r = cachedLocalScan(app, path);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  parts.procDeps.cloud = [&app](FileResult& r) {
    (void)cloudOpinion(app.cloud, app.settings.get().Cloud, r);
  };
  parts.procDeps.history = [&app](const FileResult& r, const std::string& source) {
    app.history.add(r, source);
  };
  parts.procDeps.events = &app.events;
  parts.procDeps.cache = &app.procCache;
  std::vector<Worker> list = protectionWorkers(parts);

  // The first pass runs at start: a stealer already in place is reported at
  // once, and a first run learns its extension baseline then.
  StealerDeps stealer;
  stealer.settings = [&app] { return app.settings.get(); };
  stealer.events = &app.events;
  stealer.baseline = &app.extBaseline;
  list.push_back({"stealer watcher", kStealerEvery, true,
                  [stealer](TimePoint now) { (void)stealerWatcher(stealer, now); }, nullptr});
  // The autorun watcher starts right after the profile watcher.
  auto at = std::find_if(list.begin(), list.end(), [](const Worker& w) { return w.name == "profile watcher"; });
  list.insert(at == list.end() ? list.end() : at + 1, autorunWorker(app));
  for (auto& w : networkWorkers(netParts(app))) list.push_back(std::move(w));

  list.push_back({"quarantine pending-delete", Quarantine::kPendingEvery, true,
                  [&app](TimePoint) { app.quarantine.cleanupPending(); }, nullptr});
  auto watchdog = std::make_shared<IdleWatchdog>();
  list.push_back({"idle watchdog", IdleWatchdog::kTick, false,
                  [&app, watchdog](TimePoint now) {
                    auto d = watchdog->pass(now, app.activity, app.settings.get());
                    if (d.notify) app.notifier.notify(kBackgroundTitle, kBackgroundBody);
                    if (d.exit) {
                      closeStores(app);
                      std::error_code ec;
                      fs::remove(app.instanceFile, ec);
                      platform::exitNow(0);
                    }
                  },
                  nullptr});
  // The scheduler and the USB watcher, last: they only start scan runs.
  const AutoScanDeps autoScan = autoScanDeps(app);
  auto sched = std::make_shared<SchedulerLoop>(Clock::now());
  list.push_back({"scheduler", kSchedFirst, false,
                  [autoScan, sched](TimePoint now) { sched->pass(autoScan, now); }, nullptr});
  auto usb = std::make_shared<UsbWatch>();
  list.push_back({"USB watcher", kUsbEvery, true,
                  [autoScan, usb](TimePoint) { (void)usb->pass(autoScan, platform::removableDrives()); }, nullptr});
  return list;
}

void startWorkers(App& app) {
  app.threats = threatDeps(app);
  // Compiled in the background now rather than when the first script
  // comes: real-time protection and the first scan run both need them.
  prepareScriptRules();
  (void)app.workers.start(appWorkers(app));
  (void)spawn([&app] { loadBlockedPorts(app.blockedPorts); });
}

}  // namespace kes
